// A helper program for the Windows tests.
//
// Without arguments it stands in for the deduplicator (or the sorter): it
// writes the file "started" beside itself with three lines, its working
// folder, the number of arguments it got, and "free" or "held" for the lock
// on its folder; it exits with the number the file "exit-status" beside it
// holds, if there is one, else with 0.
//
// "hold FOLDER" takes the lock on FOLDER and keeps it until it is killed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/os/platform.h"
#include "common/os/wide_names.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    // The test that started it looks for the lock by taking it for a
    // moment, over and over, until this process has it: it waits for the
    // lock rather than give up when it finds it taken for such a moment.
    platform::DirectoryLock lock;
    if (!lock.Acquire(argv[2], std::chrono::seconds(20)).ok()) return 1;
    Sleep(INFINITE);
    return 0;
  }
  std::string dir;
  if (!platform::OperatingSystem().ProgramDirectory(&dir).ok()) return 1;
  char cwd[MAX_PATH + 1];
  if (GetCurrentDirectoryA(sizeof cwd, cwd) == 0) return 1;
  platform::DirectoryLock lock;
  const bool free = lock.Acquire(dir, std::chrono::milliseconds(0)).ok();
  lock.Release();
  // The folder's name is UTF-8: opened through its wide form, any name works.
  const std::filesystem::path folder(platform::Widen(dir));
  std::ofstream out(folder / "started", std::ios::binary);
  out << cwd << "\n" << argc - 1 << "\n" << (free ? "free" : "held") << "\n";
  if (!out) return 1;
  int status = 0;
  std::ifstream wanted(folder / "exit-status");
  if (wanted) wanted >> status;
  return status;
}
