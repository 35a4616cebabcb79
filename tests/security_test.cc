// What a hostile folder can and cannot make the programs do: a folder name
// that a shell would split or run, and a category file that links to
// nothing. (Links, pipes and records planted at the programs' own names
// are in shared_folder_test.cc.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_folder.h"

namespace {

TEST(SecurityTest, AwkwardFolderNameChangesNothing) {
  // A name that a shell would split, expand or run, with a line end and a
  // glob in it: the whole chain still works on its own folder only.
  TestFolder folder("x \"y\" 'z'; $(touch pwned) `touch pwned2` *\nend (deleted)");
  folder.InstallSorter();
  folder.InstallDeduplicator();
  folder.Write("CProxies.txt", "a~*\r\nb\r\nB\r\nc*\r\n");
  RunOptions chain;
  chain.wait_for_started = true;
  RunResult result = RunProgram(folder.Path("Sorvane"), chain);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(folder.Read("HTTP.txt"), "a\r\n\r\n");
  EXPECT_EQ(folder.Read("BattleNet.txt"), "b\r\n\r\n");
  EXPECT_EQ(folder.Read("IPBanned.txt"), "c\r\n\r\n");
  EXPECT_EQ(folder.Read("Denied_Socks.txt"), "\r\n");
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", "Mellick", "Old_CProxies", "Sorvane"}));
}

TEST(SecurityTest, CategoryLinkToNothingCreatesNothingOutside) {
  TestFolder elsewhere;
  TestFolder folder;
  folder.InstallSorter();
  symlink(elsewhere.Path("missing.txt").c_str(), folder.Path("HTTP.txt").c_str());
  folder.Write("CProxies.txt", "a~*\r\n");
  RunResult result = RunProgram(folder.Path("Sorvane"));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("HTTP.txt"), std::string::npos) << result.stderr_text;
  EXPECT_TRUE(elsewhere.List().empty());
  EXPECT_EQ(folder.Read("CProxies.txt"), "a~*\r\n");
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"CProxies.txt", "HTTP.txt", "Old_CProxies", "Sorvane"}));
}

}  // namespace
