// Whole runs of the built programs where Windows differs: hidden and system
// files, files other programs hold open, and the start of Mellick.exe
// through the shell.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/test_folder.h"

namespace {

std::string TestsFolder() {
  char own[MAX_PATH];
  GetModuleFileNameA(nullptr, own, MAX_PATH);
  std::string path = own;
  return path.substr(0, path.find_last_of('\\'));
}

// Holds a file open, as another program would; closed on destruction.
class OpenElsewhere {
 public:
  OpenElsewhere(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenElsewhere() {
    if (ok()) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST(WindowsSorterTest, StartsMellickExeThroughTheShell) {
  // Characters that a command line or cmd.exe would make something of.
  // (The shell expands "%NAME%" in the file name it is given, so a folder
  // named so cannot start its deduplicator.)
  TestFolder folder("a b 'c' & d ^ (x);");
  folder.InstallSorter();
  ASSERT_TRUE(CopyFileA((TestsFolder() + "\\windows_helper.exe").c_str(),
                        folder.Path(kDeduplicatorProgram).c_str(), FALSE));
  folder.Write("CProxies.txt", "e*\r\n");

  RunOptions wait;
  wait.wait_for_started = true;
  RunResult result = RunProgram(folder.Path(kSorterProgram), wait);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // Started in C:\, with no arguments, after the sorter let go of the
  // folder.
  EXPECT_EQ(folder.Read("started"), "C:\\\n0\nfree\n");
  EXPECT_EQ(folder.Read("IPBanned.txt"), "e\r\n\r\n");
}

TEST(WindowsSorterTest, HiddenOrSystemIncomingListCountsAsAbsent) {
  for (DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
    TestFolder folder;
    folder.InstallSorter();
    folder.Write("CProxies.txt", "e*\r\n");
    ASSERT_TRUE(SetFileAttributesA(folder.Path("CProxies.txt").c_str(), attribute));
    RunResult result = RunProgram(folder.Path(kSorterProgram));
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"CProxies.txt", "Old_CProxies",
                                                       kSorterProgram}));
    EXPECT_EQ(folder.Read("CProxies.txt"), "e*\r\n");
  }
}

TEST(WindowsSorterTest, IncomingListStillBeingWrittenChangesNothing) {
  TestFolder folder;
  folder.InstallSorter();
  folder.Write("CProxies.txt", "e*\r\n");
  // The checker still has the list open for writing.
  OpenElsewhere writer(folder.Path("CProxies.txt"), GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_TRUE(writer.ok());
  RunResult result = RunProgram(folder.Path(kSorterProgram));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("CProxies.txt"), std::string::npos) << result.stderr_text;
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"CProxies.txt", "Old_CProxies",
                                                     kSorterProgram}));
  EXPECT_TRUE(folder.List("Old_CProxies").empty());
}

TEST(WindowsSorterTest, IncomingListThatCannotBeDeletedIsFinishedByTheNextRun) {
  TestFolder folder;
  folder.InstallSorter();
  folder.Write("CProxies.txt", "e*\r\n");
  {
    // A reader (a viewer, say) that does not allow the list's deletion:
    // the run can read it and copy it to the archive, not take it away.
    OpenElsewhere reader(folder.Path("CProxies.txt"), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.ok());
    RunResult result = RunProgram(folder.Path(kSorterProgram));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.stderr_text.find("CProxies.txt"), std::string::npos) << result.stderr_text;
    // Archived, so the append stays; the record tells the next run so.
    EXPECT_EQ(folder.Read("IPBanned.txt"), "e\r\n\r\n");
    EXPECT_EQ(folder.List("Old_CProxies").size(), 1u);
    EXPECT_TRUE(folder.Exists("Sorvane.undo"));
  }
  // Once the reader is gone the next run deletes the list, and sorts
  // nothing twice.
  RunResult result = RunProgram(folder.Path(kSorterProgram));
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(folder.Read("IPBanned.txt"), "e\r\n\r\n");
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", "Old_CProxies", kSorterProgram}));
  const std::vector<std::string> copies = folder.List("Old_CProxies");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(folder.Read("Old_CProxies\\" + copies[0]), "e*\r\n");
}

TEST(WindowsDedupTest, FileHeldOpenByAReaderStopsThePassThere) {
  TestFolder folder;
  folder.InstallDeduplicator();
  folder.Write("Denied_Socks.txt", "d\r\nd\r\n");
  folder.Write("IPBanned.txt", "i\r\nI\r\n");
  folder.Write("BattleNet.txt", "b\r\n\r\nb\r\n");
  folder.Write("HTTP.txt", "h\r\nh\r\n");
  // A reader that does not allow the file's deletion: it can be read, not
  // replaced.
  OpenElsewhere reader(folder.Path("BattleNet.txt"), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.ok());

  RunResult result = RunProgram(folder.Path(kDeduplicatorProgram));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("BattleNet.txt"), std::string::npos) << result.stderr_text;
  EXPECT_EQ(folder.Read("Denied_Socks.txt"), "d\r\n\r\n");
  EXPECT_EQ(folder.Read("IPBanned.txt"), "i\r\n\r\n");
  EXPECT_EQ(folder.Read("BattleNet.txt"), "b\r\n\r\nb\r\n");
  EXPECT_EQ(folder.Read("HTTP.txt"), "h\r\nh\r\n");
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", kDeduplicatorProgram}));
}

TEST(WindowsDedupTest, HiddenCategoryFileIsLeftAlone) {
  TestFolder folder;
  folder.InstallDeduplicator();
  folder.Write("HTTP.txt", "h\r\nh\r\n");
  folder.Write("IPBanned.txt", "i\r\ni\r\n");
  ASSERT_TRUE(SetFileAttributesA(folder.Path("HTTP.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(RunProgram(folder.Path(kDeduplicatorProgram)).exit_code, 0);
  EXPECT_EQ(folder.Read("HTTP.txt"), "h\r\nh\r\n");
  EXPECT_EQ(folder.Read("IPBanned.txt"), "i\r\n\r\n");
}

}  // namespace
