// Whole runs of the built programs where Windows differs: hidden and system
// files, files other programs hold open, and the start of Mellick.exe
// without a shell.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sstream>
#include <thread>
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
  ~OpenElsewhere() { Close(); }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Writes at the end, as a checker finishing its list.
  bool Append(const std::string& data) {
    DWORD written = 0;
    return SetFilePointer(handle_, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
           WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), &written,
                     nullptr) &&
           written == data.size();
  }
  void Close() {
    if (ok()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

TEST(WindowsSorterTest, StartsMellickExeWithoutAShell) {
  // Characters that a command line, cmd.exe or the shell would make
  // something of ("%PATH%" expanded, say).
  TestFolder folder("a b 'c' & d ^ (x); %PATH%");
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
    folder.InstallIdleDeduplicator();
    folder.Write("CProxies.txt", "e*\r\n");
    ASSERT_TRUE(SetFileAttributesA(folder.Path("CProxies.txt").c_str(), attribute));
    RunResult result = RunProgram(folder.Path(kSorterProgram));
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"CProxies.txt", kDeduplicatorProgram,
                                                       "Old_CProxies", kSorterProgram}));
    EXPECT_EQ(folder.Read("CProxies.txt"), "e*\r\n");
  }
}

TEST(WindowsSorterTest, SorterWaitsForWhoeverKeepsTheListFromBeingTaken) {
  // The checker still writing, and a viewer that does not let the list be
  // deleted: the run waits until each is gone, 3 s after the start, and
  // sorts the whole list once.
  const struct {
    const char* name;
    DWORD access;
    DWORD share;
  } holders[] = {{"writer", GENERIC_WRITE, FILE_SHARE_READ},
                 {"viewer", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE}};
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallIdleDeduplicator();
    folder.Write("CProxies.txt", "e*\r\nhal");
    OpenElsewhere other(folder.Path("CProxies.txt"), holder.access, holder.share);
    ASSERT_TRUE(other.ok());
    std::thread later([&other, &holder] {
      Sleep(3000);
      if (holder.access == GENERIC_WRITE && !other.Append("f*\r\n")) {
        ADD_FAILURE() << "could not write";
      }
      other.Close();
    });
    RunResult result = RunProgram(folder.Path(kSorterProgram));
    later.join();
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    const std::string list = holder.access == GENERIC_WRITE ? "e*\r\nhalf*\r\n" : "e*\r\nhal";
    const std::string banned =
        holder.access == GENERIC_WRITE ? "e\r\nhalf\r\n\r\n" : "e\r\n\r\n";
    EXPECT_EQ(folder.Read("IPBanned.txt"), banned);
    EXPECT_FALSE(folder.Exists("CProxies.txt"));
    EXPECT_FALSE(folder.Exists("CProxies.txt.sorting"));
    EXPECT_FALSE(folder.Exists("Sorvane.undo"));
    const std::vector<std::string> copies = folder.List("Old_CProxies");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(folder.Read("Old_CProxies\\" + copies[0]), list);
  }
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
