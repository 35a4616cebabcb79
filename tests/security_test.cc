// What a hostile folder can and cannot make the programs do: every name
// they create is made afresh and never followed, so planted links redirect
// nothing; only a category file that is itself a link is written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/model.h"
#include "tests/test_folder.h"

namespace {

const char* const kCategoryFiles[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                      "Denied_Socks.txt"};

TEST(SecurityTest, PlantedLinksAtTheProgramsOwnNamesRedirectNothing) {
  TestFolder victim;
  victim.Write("precious", "untouched");
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallDeduplicator();
  model::Files files = {{"CProxies.txt", "a~*\r\nb\r\nc*\r\ndx\r\nB\r\n"},
                        {"HTTP.txt", "old\r\n"},
                        {"BattleNet.txt", "old\r\nb\r\n"},
                        {"IPBanned.txt", ""}};
  for (const auto& [name, contents] : files) folder.Write(name, contents);
  // Every temporary name either program uses, as links to an existing
  // file and to one that does not exist yet.
  mkdir(folder.Path("Old_CProxies").c_str(), 0777);
  symlink(victim.Path("precious").c_str(), folder.Path("Old_CProxies/partial-copy.tmp").c_str());
  for (const char* name : kCategoryFiles) {
    const std::string file = name;
    symlink(victim.Path("precious").c_str(), folder.Path(file + ".rewrite-tmp").c_str());
  }

  RunOptions chain;
  chain.wait_for_started = true;
  RunResult result = RunProgram(folder.Path("Sorvane"), chain);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(victim.List(), std::vector<std::string>{"precious"});
  EXPECT_EQ(victim.Read("precious"), "untouched");

  model::SorterRun(&files);
  model::DeduplicatorPass(&files);
  for (const char* name : kCategoryFiles) EXPECT_EQ(folder.Read(name), files[name]) << name;
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", "Mellick", "Old_CProxies", "Sorvane"}));
  const std::vector<std::string> copies = folder.List("Old_CProxies");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(folder.Read("Old_CProxies/" + copies[0]), files["archive"]);
}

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
