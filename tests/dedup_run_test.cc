// Whole passes of the built deduplicator in a real temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/os/platform.h"
#include "tests/test_folder.h"

namespace {

class DedupRunTest : public ::testing::Test {
 protected:
  DedupRunTest() { folder_.InstallDeduplicator(); }

  RunResult RunDedup(const RunOptions& options = {}) {
    return RunProgram(folder_.Path(kDeduplicatorProgram), options);
  }

  TestFolder folder_;
};

TEST_F(DedupRunTest, RewritesEachFileWithoutEmptyLinesAndRepeats) {
  struct Case {
    const char* file;
    std::string before, after;
  } cases[] = {
      {"HTTP.txt", "a:1\r\nA:1\r\n\r\nb:2\r\na:1\r\n\r\n", "a:1\r\nb:2\r\n\r\n"},
      // "~~" lines stay, repeats included, each at its own place.
      {"BattleNet.txt", "x~~y\r\nq\r\nx~~y\r\nQ\r\nX~~Y\r\n",
       "x~~y\r\nq\r\nx~~y\r\nX~~Y\r\n\r\n"},
      // No trimming: a trailing space makes another line. CR-only ends and
      // a last line without an end read as lines.
      {"IPBanned.txt", "e \r\ne\r\ne \rlast", "e \r\ne\r\nlast\r\n\r\n"},
      // LF-only: one line, written back with two CR LF pairs.
      {"Denied_Socks.txt", "a\nb\nA\n", "a\nb\nA\n\r\n\r\n"},
  };
  for (const Case& c : cases) folder_.Write(c.file, c.before);

  RunResult result = RunDedup();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  for (const Case& c : cases) EXPECT_EQ(folder_.Read(c.file), c.after) << c.file;

  // A second pass over the rewritten files gives the same bytes.
  EXPECT_EQ(RunDedup().exit_code, 0);
  for (const Case& c : cases) EXPECT_EQ(folder_.Read(c.file), c.after) << c.file;
  EXPECT_EQ(folder_.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", kDeduplicatorProgram}));
}

TEST_F(DedupRunTest, RepeatsAreLookedForWithinOneFileOnly) {
  folder_.Write("HTTP.txt", "same\r\n");
  folder_.Write("IPBanned.txt", "SAME\r\nsame\r\n");
  EXPECT_EQ(RunDedup().exit_code, 0);
  EXPECT_EQ(folder_.Read("HTTP.txt"), "same\r\n\r\n");
  EXPECT_EQ(folder_.Read("IPBanned.txt"), "SAME\r\n\r\n");
}

TEST_F(DedupRunTest, FilesWithoutEntriesAreLeftAlone) {
  folder_.Write("HTTP.txt", "\r\n\r\n\r\n");
  folder_.Write("BattleNet.txt", "");
  chmod(folder_.Path("HTTP.txt").c_str(), 0444);
  struct stat before;
  stat(folder_.Path("HTTP.txt").c_str(), &before);
  EXPECT_EQ(RunDedup().exit_code, 0);
  struct stat after;
  stat(folder_.Path("HTTP.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(folder_.Read("HTTP.txt"), "\r\n\r\n\r\n");
  EXPECT_EQ(folder_.Read("BattleNet.txt"), "");
  EXPECT_FALSE(folder_.Exists("IPBanned.txt"));
  EXPECT_FALSE(folder_.Exists("Denied_Socks.txt"));
}

TEST_F(DedupRunTest, NonRegularCategoryFileIsSkipped) {
  std::filesystem::create_directory(folder_.Path("IPBanned.txt"));
  folder_.Write("HTTP.txt", "a\r\na\r\n");
  RunResult result = RunDedup();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(folder_.Read("HTTP.txt"), "a\r\n\r\n");
  EXPECT_TRUE(folder_.List("IPBanned.txt").empty());
  EXPECT_EQ(folder_.List(), (std::vector<std::string>{"HTTP.txt", "IPBanned.txt", kDeduplicatorProgram}));
}

#ifndef _WIN32  // POSIX only: /proc
TEST_F(DedupRunTest, UnreadableFileStopsThePassThere) {
  folder_.Write("Denied_Socks.txt", "d\r\nd\r\n");
  folder_.Write("IPBanned.txt", "i\r\ni\r\n");
  // A regular file whose first read fails, whoever runs the test.
  symlink("/proc/self/mem", folder_.Path("BattleNet.txt").c_str());
  folder_.Write("HTTP.txt", "h\r\nh\r\n");

  RunResult result = RunDedup();
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("BattleNet.txt"), std::string::npos)
      << result.stderr_text;
  EXPECT_EQ(folder_.Read("Denied_Socks.txt"), "d\r\n\r\n");
  EXPECT_EQ(folder_.Read("IPBanned.txt"), "i\r\n\r\n");
  EXPECT_EQ(folder_.Read("HTTP.txt"), "h\r\nh\r\n");
}

// A write that fails part-way, at each file in turn: fault_test.cc.

#endif  // _WIN32

TEST_F(DedupRunTest, LeftoversOfAKilledPassAreRemoved) {
  folder_.Write("HTTP.txt", "h\r\n");
  folder_.Write("HTTP.txt.rewrite-tmp", "half a rewr");
  folder_.Write("IPBanned.txt.rewrite-tmp", "half");  // its file is gone
  EXPECT_EQ(RunDedup().exit_code, 0);
  EXPECT_EQ(folder_.Read("HTTP.txt"), "h\r\n\r\n");
  EXPECT_EQ(folder_.List(), (std::vector<std::string>{"HTTP.txt", kDeduplicatorProgram}));
}

#ifndef _WIN32  // POSIX only: symbolic links
TEST_F(DedupRunTest, LinkedCategoryFileIsRewrittenAtItsTarget) {
  TestFolder elsewhere;
  elsewhere.Write("shared-http.txt", "a\r\nA\r\n");
  symlink(elsewhere.Path("shared-http.txt").c_str(), folder_.Path("HTTP.txt").c_str());
  EXPECT_EQ(RunDedup().exit_code, 0);
  struct stat st;
  ASSERT_EQ(lstat(folder_.Path("HTTP.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(elsewhere.Read("shared-http.txt"), "a\r\n\r\n");
  EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"shared-http.txt"});
}
#endif  // _WIN32

TEST_F(DedupRunTest, WaitsWhileAnotherRunHoldsTheFolder) {
  folder_.Write("HTTP.txt", "a\r\na\r\n");
  platform::DirectoryLock lock;
  ASSERT_TRUE(lock.Acquire(folder_.path(), std::chrono::milliseconds(0)).ok());
  pid_t pid = StartProgram(folder_.Path(kDeduplicatorProgram));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(folder_.Read("HTTP.txt"), "a\r\na\r\n");  // touched nothing yet
  lock.Release();
  EXPECT_EQ(WaitForChild(pid), 0);
  EXPECT_EQ(folder_.Read("HTTP.txt"), "a\r\n\r\n");
}

}  // namespace
