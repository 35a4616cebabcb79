# The test suite on Windows. Cross-built with mingw-w64, it runs under wine
# in a prefix of its own inside the build tree.

if(CMAKE_CROSSCOMPILING)
  # Without wine the cross build makes the two programs only.
  find_program(NOLVARO_WINE wine)
  find_program(NOLVARO_WINESERVER wineserver)
  find_program(NOLVARO_WINEBOOT wineboot)
  if(NOT NOLVARO_WINE OR NOT NOLVARO_WINESERVER OR NOT NOLVARO_WINEBOOT)
    message(WARNING "wine not found: the Windows tests are left out")
    set(NOLVARO_NO_WINE ON)
    return()
  endif()

  # GoogleTest from the sources that Debian's libgtest-dev ships, built
  # with the cross compiler.
  set(NOLVARO_GTEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest sources to build with the cross compiler")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NOLVARO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)

  set(NOLVARO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  # No debug output, and no offer to install Mono or Gecko into the prefix.
  set(NOLVARO_WINE_ENV
      WINEPREFIX=${NOLVARO_WINE_PREFIX} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml=)

  # Wine's first-time set-up of the prefix takes a while; it happens once,
  # in the build, before any test program runs (test discovery included).
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/wine-prefix.stamp
    COMMAND ${CMAKE_COMMAND} -E env ${NOLVARO_WINE_ENV} ${NOLVARO_WINEBOOT} -i
    COMMAND ${CMAKE_COMMAND} -E env ${NOLVARO_WINE_ENV} ${NOLVARO_WINESERVER} -w
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/wine-prefix.stamp
    COMMENT "Setting up the wine prefix for the tests"
    VERBATIM)
  add_custom_target(wine_prefix DEPENDS ${CMAKE_BINARY_DIR}/wine-prefix.stamp)
  set(NOLVARO_TEST_EMULATOR ${CMAKE_COMMAND} -E env ${NOLVARO_WINE_ENV} ${NOLVARO_WINE})
endif()

# Called by nolvaro_test for each test program.
function(nolvaro_windows_test name)
  # Output with plain LF line ends, as the test discovery reads it.
  target_sources(${name} PRIVATE binary_stdout_windows.cc)
  if(MINGW)
    target_link_options(${name} PRIVATE -static)
  endif()
  if(CMAKE_CROSSCOMPILING)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${NOLVARO_TEST_EMULATOR}")
    add_dependencies(${name} wine_prefix)
  endif()
  add_dependencies(${name} windows_helper)
endfunction()

function(nolvaro_windows_extra_tests)
  nolvaro_test(windows_test windows_run_test.cc)

  if(CMAKE_CROSSCOMPILING)
    # The whole chain as a user runs it: Sorvane.exe started from outside,
    # its Mellick.exe started through the shell; `wineserver -w` waits for
    # both. It waits for every program of the prefix, so it runs alone.
    add_test(NAME wine_chain
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/chain_wine_test.sh
                     $<TARGET_FILE:Sorvane> $<TARGET_FILE:Mellick>
                     ${CMAKE_CURRENT_BINARY_DIR}/wine-chain)
    set_tests_properties(wine_chain PROPERTIES
      RUN_SERIAL ON
      ENVIRONMENT "${NOLVARO_WINE_ENV}")

    # The zip this tree packs (cpack, as the package preset does), its
    # contents and its run-sorvane.cmd under wine; alone, like the chain.
    set(zip_folder ${CMAKE_CURRENT_BINARY_DIR}/windows-zip-package)
    set(zip_name ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${NOLVARO_PACKAGE_SYSTEM}.zip)
    add_test(NAME windows_zip_packed
             COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                     -B ${zip_folder})
    set_tests_properties(windows_zip_packed PROPERTIES FIXTURES_SETUP windows_zip)
    add_test(NAME windows_zip
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows_zip_test.sh
                     ${zip_folder}/${zip_name}
                     $<TARGET_FILE:windows_helper>
                     ${CMAKE_CURRENT_BINARY_DIR}/windows-zip)
    set_tests_properties(windows_zip PROPERTIES
      FIXTURES_REQUIRED windows_zip
      RUN_SERIAL ON
      ENVIRONMENT "${NOLVARO_WINE_ENV}")
  endif()
endfunction()

# A stand-in for the deduplicator and a lock holder, for the tests of
# starting programs and of the folder lock.
add_executable(windows_helper windows_helper.cc)
target_link_libraries(windows_helper PRIVATE common)
set_target_properties(windows_helper PROPERTIES
  WIN32_EXECUTABLE ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(MINGW)
  target_link_options(windows_helper PRIVATE -static)
endif()
