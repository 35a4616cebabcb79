// The Windows platform layer against real files, processes and locks.
#include "common/platform.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef DeleteFile
#undef ReplaceFile

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_folder.h"

namespace {

// Holds a file open, as another program would, with the sharing it allows
// others; closed on destruction.
class OpenElsewhere {
 public:
  OpenElsewhere(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenElsewhere() { Close(); }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (ok()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

bool HasAttribute(const std::string& path, DWORD attribute) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & attribute) != 0;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST(PlatformWindowsTest, AppendFileAppendsCreatesAndRespectsOtherWriters) {
  TestFolder folder;
  folder.Write("kept.txt", "line\r\nhalf");
  ASSERT_TRUE(platform::AppendFile(folder.Path("kept.txt"), "\r\nmore\r\n").ok());
  EXPECT_EQ(folder.Read("kept.txt"), "line\r\nhalf\r\nmore\r\n");
  ASSERT_TRUE(platform::AppendFile(folder.Path("new.txt"), std::string("a\0b\r\n", 5)).ok());
  EXPECT_EQ(folder.Read("new.txt"), std::string("a\0b\r\n", 5));

  // A file that another program holds open without sharing is refused
  // whole, with the file named.
  OpenElsewhere writer(folder.Path("kept.txt"), GENERIC_WRITE, 0);
  ASSERT_TRUE(writer.ok());
  Status status = platform::AppendFile(folder.Path("kept.txt"), "lost?\r\n");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.ToString().find("kept.txt"), std::string::npos) << status.ToString();
  writer.Close();
  EXPECT_EQ(folder.Read("kept.txt"), "line\r\nhalf\r\nmore\r\n");
}

TEST(PlatformWindowsTest, CopyToNewFileGoesThroughATemporaryName) {
  TestFolder folder;
  std::filesystem::create_directory(folder.Path("archive"));
  folder.Write("archive/partial-copy.tmp", "left by a killed copy");
  folder.Write("from.txt", "bytes\r\n");
  ASSERT_TRUE(platform::CopyToNewFile(folder.Path("from.txt"),
                                      folder.Path("archive") + "\\copy.txt").ok());
  EXPECT_EQ(folder.List("archive"), std::vector<std::string>{"copy.txt"});
  EXPECT_EQ(folder.Read("archive/copy.txt"), "bytes\r\n");
}

TEST(PlatformWindowsTest, MoveToNewFileLeavesOnlyTheNewName) {
  TestFolder folder;
  std::filesystem::create_directory(folder.Path("archive"));
  folder.Write("archive/partial-copy.tmp", "left by a killed copy");
  folder.Write("archive/taken.txt", "existing");
  folder.Write("from.txt", std::string("a\0b\r\n", 5));
  EXPECT_FALSE(platform::MoveToNewFile(folder.Path("from.txt"),
                                       folder.Path("archive") + "\\taken.txt").ok());
  EXPECT_EQ(folder.Read("archive/taken.txt"), "existing");
  ASSERT_TRUE(platform::MoveToNewFile(folder.Path("from.txt"),
                                      folder.Path("archive") + "\\moved.txt").ok());
  EXPECT_FALSE(folder.Exists("from.txt"));
  EXPECT_EQ(folder.Read("archive/moved.txt"), std::string("a\0b\r\n", 5));
  EXPECT_EQ(folder.List("archive"), (std::vector<std::string>{"moved.txt", "taken.txt"}));
}

TEST(PlatformWindowsTest, AppendCutShortIsPutBackByItsUndoRecord) {
  // What a run killed inside its appends leaves: part of a block after the
  // old contents, a file it created, and the records of both appends.
  TestFolder folder;
  folder.Write("old.txt", "kept\r\npartial blo");
  folder.Write("old.txt.append-undo", "6");
  folder.Write("new.txt", "partial");
  folder.Write("new.txt.append-undo", "new");
  platform::RemoveStaleTemporary(folder.Path("old.txt"));
  platform::RemoveStaleTemporary(folder.Path("new.txt"));
  EXPECT_EQ(folder.Read("old.txt"), "kept\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"old.txt"});

  // A completed append leaves no record behind.
  ASSERT_TRUE(platform::AppendFile(folder.Path("old.txt"), "more\r\n").ok());
  EXPECT_EQ(folder.Read("old.txt"), "kept\r\nmore\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"old.txt"});
}

TEST(PlatformWindowsTest, ReplaceFileKeepsAttributesAndRemovesLeftovers) {
  TestFolder folder;
  folder.Write("file.txt", "old\r\n");
  folder.Write("file.txt.rewrite-tmp", "left by a killed pass");
  ASSERT_TRUE(SetFileAttributesA(folder.Path("file.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(platform::ReplaceFile(folder.Path("file.txt"), "new\r\n\r\n").ok());
  EXPECT_EQ(folder.Read("file.txt"), "new\r\n\r\n");
  EXPECT_TRUE(HasAttribute(folder.Path("file.txt"), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});
}

TEST(PlatformWindowsTest, FailedReplaceLeavesTheOriginal) {
  TestFolder folder;
  folder.Write("file.txt", "original\r\n");
  {
    // Another program reads the file and does not allow its deletion, so
    // it cannot be replaced.
    OpenElsewhere reader(folder.Path("file.txt"), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.ok());
    Status status = platform::ReplaceFile(folder.Path("file.txt"), "new\r\n");
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.ToString().find("file.txt"), std::string::npos) << status.ToString();
  }
  EXPECT_EQ(folder.Read("file.txt"), "original\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});

  // A folder in the temporary file's place cannot be removed: the rewrite
  // fails before it starts.
  CreateDirectoryA(folder.Path("file.txt.rewrite-tmp").c_str(), nullptr);
  EXPECT_FALSE(platform::ReplaceFile(folder.Path("file.txt"), "new\r\n").ok());
  EXPECT_EQ(folder.Read("file.txt"), "original\r\n");
}

TEST(PlatformWindowsTest, DirectoryLockIsExclusiveAndDiesWithItsHolder) {
  TestFolder folder;
  std::string helper = folder.path() + "\\..\\helper.exe";
  char own[MAX_PATH];
  GetModuleFileNameA(nullptr, own, MAX_PATH);
  std::string tests = own;
  tests = tests.substr(0, tests.find_last_of('\\'));
  ASSERT_TRUE(CopyFileA((tests + "\\windows_helper.exe").c_str(), helper.c_str(), FALSE));

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION holder;
  std::string command = "\"" + helper + "\" hold \"" + folder.path() + "\"";
  ASSERT_TRUE(CreateProcessA(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &holder));
  CloseHandle(holder.hThread);
  // Wait until the holder has the lock.
  platform::DirectoryLock probe;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up &&
         probe.Acquire(folder.path(), std::chrono::milliseconds(0)).ok()) {
    probe.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  platform::DirectoryLock lock;
  Status busy = lock.Acquire(folder.path(), std::chrono::milliseconds(200));
  EXPECT_FALSE(busy.ok());
  EXPECT_NE(busy.ToString().find(folder.path()), std::string::npos) << busy.ToString();
  // The same folder spelled otherwise is the same lock.
  EXPECT_FALSE(lock.Acquire(Upper(folder.path()) + "\\", std::chrono::milliseconds(0)).ok());

  TerminateProcess(holder.hProcess, 9);
  WaitForSingleObject(holder.hProcess, INFINITE);
  CloseHandle(holder.hProcess);
  EXPECT_TRUE(lock.Acquire(folder.path(), std::chrono::milliseconds(2000)).ok());
  lock.Release();
  lock.Release();  // harmless
  EXPECT_TRUE(folder.List().empty());
}

TEST(PlatformWindowsTest, ClockAndDate) {
  EXPECT_TRUE(std::regex_match(platform::LocalDate(),
                               std::regex(R"((0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])-\d{4})")));
  const uint32_t before = GetTickCount();
  const uint32_t ticks = static_cast<uint32_t>(platform::TickCount());
  EXPECT_LT(ticks - before, 2000u);
}

TEST(PlatformWindowsTest, OrdinaryFileIsNeitherFolderNorHiddenNorSystem) {
  TestFolder folder;
  struct Case {
    const char* name;
    DWORD attributes;
    bool ordinary;
  } cases[] = {
      {"plain", FILE_ATTRIBUTE_NORMAL, true},
      {"read-only", FILE_ATTRIBUTE_READONLY, true},
      {"archived", FILE_ATTRIBUTE_ARCHIVE, true},
      {"hidden", FILE_ATTRIBUTE_HIDDEN, false},
      {"system", FILE_ATTRIBUTE_SYSTEM, false},
  };
  for (const Case& c : cases) {
    folder.Write(c.name, "x");
    ASSERT_TRUE(SetFileAttributesA(folder.Path(c.name).c_str(), c.attributes));
    EXPECT_EQ(platform::IsOrdinaryFile(folder.Path(c.name)), c.ordinary) << c.name;
  }
  CreateDirectoryA(folder.Path("dir").c_str(), nullptr);
  EXPECT_FALSE(platform::IsOrdinaryFile(folder.Path("dir")));
  EXPECT_FALSE(platform::IsOrdinaryFile(folder.Path("missing")));
}

}  // namespace
