// Whole runs of the built sorter in a real temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_folder.h"

namespace {

const char* const kCategoryFiles[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                      "Denied_Socks.txt"};

class SorterRunTest : public ::testing::Test {
 protected:
  // The sorter alone: its deduplicator's stand-in changes nothing.
  SorterRunTest() {
    folder_.InstallSorter();
    folder_.InstallIdleDeduplicator();
  }

  RunResult RunSorter(const RunOptions& options = {}) {
    return RunProgram(folder_.Path(kSorterProgram), options);
  }

  // The one archive copy in the archive folder.
  std::string ArchivedCopy() {
    std::vector<std::string> names = folder_.List("Old_CProxies");
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex(R"(CP_\d\d-\d\d-\d{4}_-?[1-9]\d*\.txt)")))
        << names[0];
    return folder_.Read("Old_CProxies/" + names[0]);
  }

  TestFolder folder_;
};

TEST_F(SorterRunTest, SortsAppendsArchivesAndDeletes) {
  const std::string incoming =
      "### checker output ###\r\n"
      "h1:80~*\r\nH1:80~*\r\n"
      "b1:80\r\nB2:80\r\nb2:80\r\nb3:80 \r\n"
      "i1:80*\r\nb1:80*\r\ni2:80*\r\n"
      "d1:80x\r\ni1:80x\r\nB2:80x\r\n"
      "\r\n*\r\nx\r\n~*\r\n"
      "d2:80x";
  folder_.Write("CProxies.txt", incoming);
  folder_.Write("HTTP.txt", "old:1\r\n\r\n");
  folder_.Write("BattleNet.txt", "unterminated");

  RunResult result = RunSorter();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");

  EXPECT_EQ(folder_.Read("HTTP.txt"), "old:1\r\n\r\nh1:80\r\n\r\n");
  EXPECT_EQ(folder_.Read("BattleNet.txt"),
            "unterminatedb1:80\r\nB2:80\r\nb3:80 \r\n\r\n");
  EXPECT_EQ(folder_.Read("IPBanned.txt"), "i1:80\r\ni2:80\r\n\r\n");
  EXPECT_EQ(folder_.Read("Denied_Socks.txt"), "d1:80\r\nd2:80\r\n\r\n");
  EXPECT_FALSE(folder_.Exists("CProxies.txt"));
  EXPECT_EQ(ArchivedCopy(), incoming);
  EXPECT_EQ(folder_.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", kDeduplicatorProgram, "Old_CProxies",
                                      kSorterProgram}));
}

TEST_F(SorterRunTest, NoIncomingListTouchesNoCategoryFile) {
  std::filesystem::create_directory(folder_.Path("CProxies.txt"));  // a folder counts as absent
  RunResult result = RunSorter();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(folder_.List(), (std::vector<std::string>{"CProxies.txt", kDeduplicatorProgram,
                                                      "Old_CProxies", kSorterProgram}));
  EXPECT_TRUE(folder_.List("Old_CProxies").empty());
  // A second run with the archive folder present behaves the same.
  EXPECT_EQ(RunSorter().exit_code, 0);
}

TEST_F(SorterRunTest, ListLeftTakenIsSortedWithoutANewOne) {
  // A run killed after taking the list leaves it under the taken name, and
  // no CProxies.txt: the next run sorts it all the same, once.
  const std::string left = "h1:80~*\r\nb1:80\r\ni1:80*\r\n";
  folder_.Write("CProxies.txt.sorting", left);
  folder_.Write("HTTP.txt", "old:1\r\n");
  RunResult result = RunSorter();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(folder_.Read("HTTP.txt"), "old:1\r\nh1:80\r\n\r\n");
  EXPECT_EQ(folder_.Read("BattleNet.txt"), "b1:80\r\n\r\n");
  EXPECT_EQ(folder_.Read("IPBanned.txt"), "i1:80\r\n\r\n");
  EXPECT_EQ(folder_.Read("Denied_Socks.txt"), "\r\n");
  EXPECT_EQ(ArchivedCopy(), left);
  EXPECT_EQ(folder_.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", kDeduplicatorProgram, "Old_CProxies",
                                      kSorterProgram}));
}

TEST_F(SorterRunTest, EmptyOrCommentOnlyListAppendsOneLineEndEach) {
  for (const std::string incoming : {"", "### a ###\r\n\r\n###"}) {
    folder_.Write("CProxies.txt", incoming);
    EXPECT_EQ(RunSorter().exit_code, 0);
    EXPECT_FALSE(folder_.Exists("CProxies.txt"));
  }
  for (const char* name : kCategoryFiles) {
    EXPECT_EQ(folder_.Read(name), "\r\n\r\n") << name;
  }
  EXPECT_EQ(folder_.List("Old_CProxies").size(), 2u);
}

TEST(SorterRunFailureTest, CategoryFileThatCannotBeOpenedChangesNothing) {
  // A folder at a list's name, or a read-only list (which root could
  // write, and must leave alone all the same).
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "a folder");
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallIdleDeduplicator();
    folder.Write("CProxies.txt", "h~*\r\nb\r\ni*\r\nd x\r\n");
    folder.Write("HTTP.txt", "old h\r\n");
    if (read_only) {
      folder.Write("IPBanned.txt", "old i\r\n");
      ASSERT_EQ(chmod(folder.Path("IPBanned.txt").c_str(), 0444), 0);
    } else {
      std::filesystem::create_directory(folder.Path("IPBanned.txt"));
    }
    folder.Write("Denied_Socks.txt", "before\r\n");

    RunResult result = RunProgram(folder.Path(kSorterProgram));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.stderr_text.find("IPBanned.txt"), std::string::npos)
        << result.stderr_text;
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1);
    // All or nothing: no file gets its block, none is created.
    EXPECT_EQ(folder.Read("HTTP.txt"), "old h\r\n");
    EXPECT_FALSE(folder.Exists("BattleNet.txt"));
    if (read_only) {
      EXPECT_EQ(folder.Read("IPBanned.txt"), "old i\r\n");
    }
    EXPECT_EQ(folder.Read("Denied_Socks.txt"), "before\r\n");
    EXPECT_EQ(folder.Read("CProxies.txt"), "h~*\r\nb\r\ni*\r\nd x\r\n");
    EXPECT_TRUE(folder.List("Old_CProxies").empty());
    // Windows removes no read-only file with its folder.
    if (read_only) chmod(folder.Path("IPBanned.txt").c_str(), 0644);
  }
}

TEST_F(SorterRunTest, ArchiveFolderThatCannotBeMadeKeepsTheIncomingList) {
  folder_.Write("Old_CProxies", "a plain file in the way");
  folder_.Write("CProxies.txt", "e*\r\n");
  folder_.Write("IPBanned.txt", "e\r\n");
  folder_.InstallDeduplicator();
  RunOptions wait;
  wait.wait_for_started = true;
  RunResult result = RunSorter(wait);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("Old_CProxies"), std::string::npos);
  EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1);
  EXPECT_EQ(folder_.Read("CProxies.txt"), "e*\r\n");
  EXPECT_EQ(folder_.Read("Old_CProxies"), "a plain file in the way");
  // Nothing is appended, and the deduplicator was not started.
  EXPECT_EQ(folder_.Read("IPBanned.txt"), "e\r\n");
  EXPECT_EQ(folder_.List(),
            (std::vector<std::string>{"CProxies.txt", "IPBanned.txt", kDeduplicatorProgram,
                                      "Old_CProxies", kSorterProgram}));
}

#ifndef _WIN32  // POSIX only: /proc
TEST_F(SorterRunTest, UnreadableIncomingListChangesNothing) {
  // A regular file whose first read fails (address 0 of the reader's own
  // memory), whoever runs the test.
  symlink("/proc/self/mem", folder_.Path("CProxies.txt").c_str());
  RunResult result = RunSorter();
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("CProxies.txt"), std::string::npos);
  EXPECT_FALSE(folder_.Exists("IPBanned.txt"));
  EXPECT_TRUE(folder_.Exists("CProxies.txt"));
  EXPECT_TRUE(folder_.List("Old_CProxies").empty());
}

// A write that fails part-way, at each file in turn: fault_test.cc.

#endif  // _WIN32

TEST_F(SorterRunTest, LargeListsArePrunedWithoutALimit) {
  std::string incoming, expected_ip_banned;
  for (int i = 0; i < 40000; ++i) {
    const std::string entry = "10." + std::to_string(i) + ":80";
    incoming += entry + "*\r\n";
    if (i % 1000 == 0) {
      incoming += entry + "\r\n";  // BattleNet wins for these
    } else {
      expected_ip_banned += entry + "\r\n";
    }
  }
  folder_.Write("CProxies.txt", incoming);
  EXPECT_EQ(RunSorter().exit_code, 0);
  EXPECT_EQ(folder_.Read("IPBanned.txt"), expected_ip_banned + "\r\n");
}

#ifndef _WIN32  // POSIX only: a shell script stands in for the deduplicator
// `text` as one word of the shell, taken as it stands.
std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

TEST(SorterStartTest, StartsTheDeduplicatorWithoutAShell) {
  // A folder name that a shell would split, expand or run.
  TestFolder folder("a b 'c' \"d\"; $(touch pwned) `touch pwned2`");
  folder.InstallSorter();
  // Stand-in deduplicator: records its working directory, its argument
  // count and the files it inherited. It is started as the file the
  // sorter opened, and its shell knows it as /dev/fd/N, not by its path.
  folder.Write("Mellick",
               "#!/bin/sh\n"
               "fds=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n"
               "out=" + ShellWord(folder.Path("started")) + "\n"
               "printf '%s\\n%s\\n%s\\n' \"$(pwd)\" \"$#\" \"$fds\" > \"$out.tmp\"\n"
               "mv \"$out.tmp\" \"$out\"\n");
  chmod(folder.Path("Mellick").c_str(), 0755);
  folder.Write("CProxies.txt", "e*\r\n");

  RunOptions wait;
  wait.wait_for_started = true;
  EXPECT_EQ(RunProgram(folder.Path("Sorvane"), wait).exit_code, 0);
  std::istringstream report(folder.Read("started"));
  std::string line;
  std::getline(report, line);
  EXPECT_EQ(line, "/");
  std::getline(report, line);
  EXPECT_EQ(line, "0");
  // Nothing of the sorter's (the folder's lock, a list) is held open; the
  // shell's own script file is.
  while (std::getline(report, line)) {
    EXPECT_NE(line, folder.path());
    EXPECT_EQ(line.find(".txt"), std::string::npos) << line;
  }
  EXPECT_FALSE(folder.Exists("pwned"));
  EXPECT_FALSE(folder.Exists("pwned2"));
}
#endif  // _WIN32

TEST_F(SorterRunTest, DeduplicatorThatCannotBeStartedFailsTheRunOnceSorted) {
  // Missing, or not a program: the list is sorted and archived (the run
  // has committed), but the lists were not tidied, and the exit status and
  // one line say so, naming the deduplicator. The same holds for a run
  // that found no list: its pass did not run either.
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "not a program");
    TestFolder folder;
    folder.InstallSorter();
    if (!missing) folder.Write(kDeduplicatorProgram, "not a program");
    for (bool with_list : {true, false}) {
      if (with_list) folder.Write("CProxies.txt", "e\r\n");
      RunResult result = RunProgram(folder.Path(kSorterProgram));
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1)
          << result.stderr_text;
      EXPECT_EQ(result.stderr_text.rfind("Sorvane: cannot start ", 0), 0u) << result.stderr_text;
      for (const std::string& part :
           {std::string(kDeduplicatorProgram) + ": ", std::string("the sorting is done")}) {
        EXPECT_NE(result.stderr_text.find(part), std::string::npos) << result.stderr_text;
      }
      EXPECT_EQ(folder.Read("BattleNet.txt"), "e\r\n\r\n");
      EXPECT_FALSE(folder.Exists("CProxies.txt"));
      EXPECT_FALSE(folder.Exists("CProxies.txt.sorting"));
      EXPECT_FALSE(folder.Exists("Sorvane.undo"));
      EXPECT_EQ(folder.List("Old_CProxies").size(), 1u);
    }
  }
}

}  // namespace
