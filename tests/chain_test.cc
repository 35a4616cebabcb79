// The whole chain: the built sorter starts the built deduplicator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/os/platform.h"
#include "tests/test_folder.h"

namespace {

class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    folder_.InstallSorter();
    folder_.InstallDeduplicator();
  }

  // Runs the sorter and waits for the deduplicator it starts.
  RunResult RunChain() {
    RunOptions options;
    options.wait_for_started = true;
    return RunProgram(folder_.Path(kSorterProgram), options);
  }

  TestFolder folder_;
};

TEST_F(ChainTest, SorterThenDeduplicatorGiveCleanFiles) {
  folder_.Write("HTTP.txt", "h1\r\n\r\n");
  folder_.Write("BattleNet.txt", "B1\r\nkeep~~me\r\n\r\n");
  folder_.Write("CProxies.txt",
                "h1~*\r\nh2~*\r\n"
                "b1\r\nb2\r\nkeep~~me\r\n"
                "i1*\r\nb2*\r\n"
                "d1x\r\nI1x\r\n");
  RunResult result = RunChain();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(folder_.Read("HTTP.txt"), "h1\r\nh2\r\n\r\n");
  EXPECT_EQ(folder_.Read("BattleNet.txt"), "B1\r\nkeep~~me\r\nb2\r\nkeep~~me\r\n\r\n");
  EXPECT_EQ(folder_.Read("IPBanned.txt"), "i1\r\n\r\n");
  EXPECT_EQ(folder_.Read("Denied_Socks.txt"), "d1\r\n\r\n");
  EXPECT_EQ(folder_.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", kDeduplicatorProgram, "Old_CProxies",
                                      kSorterProgram}));
  EXPECT_EQ(folder_.List("Old_CProxies").size(), 1u);
}

TEST_F(ChainTest, SorterRunDuringALongPassLosesNothing) {
  // A pass over a large file takes a while; a sorter run that starts
  // meanwhile must neither be lost to the rewrite nor interrupt it.
  std::string big;
  for (int i = 0; i < 1500000; ++i) big += "10." + std::to_string(i) + ":80\r\n";
  folder_.Write("HTTP.txt", big + big);
  pid_t pass = StartProgram(folder_.Path(kDeduplicatorProgram));
  // Wait until the pass holds the folder (or has already finished).
  platform::DirectoryLock probe;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up &&
         probe.Acquire(folder_.path(), std::chrono::milliseconds(0)).ok()) {
    probe.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  folder_.Write("CProxies.txt", "new:1~*\r\n10.7:80~*\r\n");
  RunResult result = RunChain();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(WaitForChild(pass), 0);
  EXPECT_TRUE(folder_.Read("HTTP.txt") == big + "new:1\r\n\r\n");
  EXPECT_FALSE(folder_.Exists("CProxies.txt"));
  const std::vector<std::string> copies = folder_.List("Old_CProxies");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(folder_.Read("Old_CProxies/" + copies[0]), "new:1~*\r\n10.7:80~*\r\n");
}

// What each run did is one line in the system's log, and on stdout only
// when stdout is a terminal: a service's or a task's output stays empty.
TEST_F(ChainTest, ARunTellsWhatItDidOnATerminalOnly) {
  folder_.Write("HTTP.txt", "h1\r\n\r\n");
  folder_.Write("CProxies.txt", "h1~*\r\nh2~*\r\nb1\r\n");
  RunResult result = RunChain();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(result.stdout_text, "");
#ifndef _WIN32
  folder_.Write("CProxies.txt", "h3~*\r\n");
  RunOptions terminal;
  terminal.wait_for_started = true;
  terminal.stdout_terminal = true;
  result = RunProgram(folder_.Path(kSorterProgram), terminal);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  const std::string copy = folder_.List("Old_CProxies").back();
  // The times vary.
  EXPECT_EQ(std::regex_replace(result.stdout_text, std::regex(R"(\d+\.\d{3} s\r\n)"), "T\r\n"),
            "Sorvane: sorted CProxies.txt: 1 line (0 comments, 0 without an entry); appended "
            "HTTP.txt 1, BattleNet.txt 0, IPBanned.txt 0, Denied_Socks.txt 0; 0 repeats within "
            "the list, 0 pruned as BattleNet.txt holds them; archive copy " + copy + "; T\r\n"
            "Mellick: rewrote BattleNet.txt its end: 1 line kept, 0 repeats and 2 empty lines "
            "dropped; HTTP.txt its end: 3 lines kept, 0 repeats and 2 empty lines dropped; T\r\n");
  // An idle chain says nothing, terminal or not.
  result = RunProgram(folder_.Path(kSorterProgram), terminal);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "");
#endif
}

}  // namespace
