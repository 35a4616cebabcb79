// The Windows platform layer against real files, processes and locks, and
// the durable file operations above it where Windows behaves its own way.
#include "common/os/platform.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/durable/durable_file.h"
#include "tests/test_folder.h"

namespace {

using platform::File;
using platform::FileInfo;
using platform::FileKind;

platform::Platform& os = platform::OperatingSystem();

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

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Describe(const Status& status) { return status.ToString(); }

TEST(PlatformWindowsTest, StatTellsKindsAttributesAndIdentity) {
  TestFolder folder;
  struct Case {
    const char* name;
    DWORD attributes;
    bool hidden;
    bool read_only;
  } cases[] = {
      {"plain", FILE_ATTRIBUTE_NORMAL, false, false},
      {"read-only", FILE_ATTRIBUTE_READONLY, false, true},
      {"archived", FILE_ATTRIBUTE_ARCHIVE, false, false},
      {"hidden", FILE_ATTRIBUTE_HIDDEN, true, false},
      {"system", FILE_ATTRIBUTE_SYSTEM, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder.Write(c.name, "12345");
    ASSERT_TRUE(SetFileAttributesA(folder.Path(c.name).c_str(), c.attributes));
    FileInfo info;
    ASSERT_TRUE(os.Stat(folder.Path(c.name), &info).ok());
    EXPECT_EQ(info.kind, FileKind::kRegular);
    EXPECT_EQ(info.hidden, c.hidden);
    EXPECT_EQ(platform::IsVisibleRegularFile(info), !c.hidden);
    EXPECT_EQ(info.read_only, c.read_only);
    EXPECT_FALSE(info.link);
    EXPECT_TRUE(info.owned_by_me && info.owned_by_me_or_root);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.links, 1u);
  }

  // The name and the open file agree on the file's identity and times;
  // another file differs.
  FileInfo named, opened, other;
  ASSERT_TRUE(os.Stat(folder.Path("plain"), &named).ok());
  ASSERT_TRUE(os.Stat(folder.Path("archived"), &other).ok());
  File file(&os);
  ASSERT_TRUE(os.OpenForReading(folder.Path("plain"), false, file.out()).ok());
  ASSERT_TRUE(os.StatHandle(file.get(), &opened).ok());
  EXPECT_EQ(named.device, opened.device);
  EXPECT_EQ(named.inode, opened.inode);
  EXPECT_EQ(named.modified_ns, opened.modified_ns);
  EXPECT_NE(named.inode, other.inode);
  // Times count from 1970, as on POSIX.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_LT(std::abs(now_ns - named.modified_ns), int64_t{3600} * 1000000000);

  // A second name shows in the count of links.
  ASSERT_TRUE(CreateHardLinkA(folder.Path("second").c_str(), folder.Path("plain").c_str(),
                              nullptr));
  ASSERT_TRUE(os.Stat(folder.Path("plain"), &named).ok());
  EXPECT_EQ(named.links, 2u);

  CreateDirectoryA(folder.Path("dir").c_str(), nullptr);
  FileInfo info;
  ASSERT_TRUE(os.Stat(folder.Path("dir"), &info).ok());
  EXPECT_EQ(info.kind, FileKind::kFolder);
  // Missing, and missing with its folder: absent, not an error.
  for (const char* missing : {"missing", "no-folder\\missing"}) {
    info.kind = FileKind::kRegular;
    ASSERT_TRUE(os.Stat(folder.Path(missing), &info).ok()) << missing;
    EXPECT_EQ(info.kind, FileKind::kAbsent) << missing;
  }
}

TEST(PlatformWindowsTest, LinksAreToldAndFollowedOnlyWhenAsked) {
  TestFolder folder;
  folder.Write("target.txt", "bytes\r\n");
  // Without the privilege (or developer mode) Windows makes no links, and
  // wine reports success without making one.
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  CreateSymbolicLinkA(folder.Path("link.txt").c_str(), folder.Path("target.txt").c_str(),
                      kUnprivileged);
  CreateSymbolicLinkA(folder.Path("dangling.txt").c_str(), folder.Path("missing.txt").c_str(),
                      kUnprivileged);
  if (folder.List().size() != 3) GTEST_SKIP() << "no symbolic links here";
  FileInfo link, target, dangling;
  ASSERT_TRUE(os.Stat(folder.Path("link.txt"), &link).ok());
  ASSERT_TRUE(os.Stat(folder.Path("target.txt"), &target).ok());
  ASSERT_TRUE(os.Stat(folder.Path("dangling.txt"), &dangling).ok());
  // The link describes its target.
  EXPECT_TRUE(link.link);
  EXPECT_EQ(link.kind, FileKind::kRegular);
  EXPECT_EQ(link.inode, target.inode);
  EXPECT_EQ(link.size, 7u);
  EXPECT_FALSE(target.link);
  EXPECT_TRUE(dangling.link);
  EXPECT_EQ(dangling.kind, FileKind::kAbsent);

  std::string contents;
  FileInfo read;
  EXPECT_FALSE(ReadWholeFile(os, folder.Path("link.txt"), false, &contents, &read).ok());
  ASSERT_TRUE(ReadWholeFile(os, folder.Path("link.txt"), true, &contents, &read).ok());
  EXPECT_EQ(contents, "bytes\r\n");
  std::string resolved;
  ASSERT_TRUE(os.ResolveLinks(folder.Path("link.txt"), &resolved).ok());
  EXPECT_EQ(Upper(resolved), Upper(folder.Path("target.txt")));

  // Removing the link leaves its target.
  ASSERT_TRUE(os.Remove(folder.Path("link.txt")).ok());
  EXPECT_EQ(folder.Read("target.txt"), "bytes\r\n");
}

TEST(PlatformWindowsTest, ErrorsCarryTheirCodeAndName) {
  TestFolder folder;
  folder.Write("taken.txt", "x");
  folder.Write("from.txt", "y");
  CreateDirectoryA(folder.Path("dir").c_str(), nullptr);
  File file(&os);
  struct Case {
    const char* what;
    Status status;
    Status::Code code;
    const char* named;
  } cases[] = {
      {"open a missing file", os.OpenForReading(folder.Path("missing.txt"), true, file.out()),
       Status::Code::kNotFound, "missing.txt"},
      {"append to a missing file", os.OpenForAppending(folder.Path("missing.txt"), file.out()),
       Status::Code::kNotFound, "missing.txt"},
      {"create a taken name", os.CreateExclusive(folder.Path("taken.txt"), true, file.out()),
       Status::Code::kExists, "taken.txt"},
      {"create a taken folder", os.CreateFolder(folder.Path("dir")), Status::Code::kExists,
       "dir"},
      {"rename onto a taken name",
       os.Rename(folder.Path("from.txt"), folder.Path("taken.txt"), false),
       Status::Code::kExists, "from.txt"},
      {"remove a missing name", os.Remove(folder.Path("missing.txt")), Status::Code::kNotFound,
       "missing.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), c.code) << c.what << ": " << Describe(c.status);
    EXPECT_NE(c.status.ToString().find(c.named), std::string::npos) << Describe(c.status);
  }
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(folder.Read("taken.txt"), "x");
  EXPECT_EQ(folder.Read("from.txt"), "y");

  // With `replace` the taken name goes.
  ASSERT_TRUE(os.Rename(folder.Path("from.txt"), folder.Path("taken.txt"), true).ok());
  EXPECT_EQ(folder.Read("taken.txt"), "y");
  EXPECT_FALSE(folder.Exists("from.txt"));
}

TEST(PlatformWindowsTest, ReadingSharesWithReadersOnly) {
  TestFolder folder;
  folder.Write("list.txt", "e*\r\n");
  const std::string path = folder.Path("list.txt");
  {
    // A list its writer still holds open is refused, whatever the writer
    // shares.
    OpenElsewhere writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(writer.ok());
    File file(&os);
    Status status = os.OpenForReading(path, true, file.out());
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.ToString().find("list.txt"), std::string::npos) << Describe(status);
  }
  File file(&os);
  ASSERT_TRUE(os.OpenForReading(path, true, file.out()).ok());
  // While it is read, other readers may open it, writers may not...
  EXPECT_TRUE(OpenElsewhere(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE).ok());
  EXPECT_FALSE(OpenElsewhere(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE).ok());
  EXPECT_FALSE(os.OpenForAppending(path, File(&os).out()).ok());
  // ...and it can still be renamed, as the sorter archives the list it
  // holds open; flushing it through the reading handle is harmless.
  EXPECT_TRUE(os.Sync(file.get()).ok());
  ASSERT_TRUE(os.Rename(path, folder.Path("moved.txt"), false).ok());
  char buffer[16];
  size_t got = 0;
  ASSERT_TRUE(os.ReadAt(file.get(), 0, buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(std::string(buffer, got), "e*\r\n");
  ASSERT_TRUE(os.ReadAt(file.get(), got, buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file.Close().ok());
  EXPECT_EQ(folder.List(), std::vector<std::string>{"moved.txt"});
}

TEST(PlatformWindowsTest, AppendingWritesAtTheEndAndCanBeCutBack) {
  TestFolder folder;
  folder.Write("kept.txt", "line\r\nhalf");
  File file(&os);
  ASSERT_TRUE(os.OpenForAppending(folder.Path("kept.txt"), file.out()).ok());
  // Another program may read meanwhile, not write.
  EXPECT_TRUE(OpenElsewhere(folder.Path("kept.txt"), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE).ok());
  EXPECT_FALSE(OpenElsewhere(folder.Path("kept.txt"), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE).ok());
  ASSERT_TRUE(os.Write(file.get(), std::string("\r\na\0b\r\n", 7)).ok());
  ASSERT_TRUE(os.Sync(file.get()).ok());
  FileInfo info;
  ASSERT_TRUE(os.StatHandle(file.get(), &info).ok());
  EXPECT_EQ(info.size, 17u);
  // Putting back a failed block: cut to the old length, and what is
  // written next follows it.
  ASSERT_TRUE(os.Truncate(file.get(), 6).ok());
  ASSERT_TRUE(os.Write(file.get(), "more\r\n").ok());
  ASSERT_TRUE(os.Sync(file.get()).ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(folder.Read("kept.txt"), "line\r\nmore\r\n");

  // A file held open by a program that shares nothing is refused whole.
  OpenElsewhere writer(folder.Path("kept.txt"), GENERIC_WRITE, 0);
  ASSERT_TRUE(writer.ok());
  Status status = os.OpenForAppending(folder.Path("kept.txt"), file.out());
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.ToString().find("kept.txt"), std::string::npos) << Describe(status);
}

TEST(PlatformWindowsTest, NoLeasesOnWindows) {
  TestFolder folder;
  folder.Write("list.txt", "x");
  File file(&os);
  ASSERT_TRUE(os.OpenForReading(folder.Path("list.txt"), true, file.out()).ok());
  EXPECT_TRUE(os.LeaseForWriting(file.get()).ok());  // the sharing mode is the lease
  bool held = false;
  ASSERT_TRUE(os.LeaseStillHeld(file.get(), &held).ok());
  EXPECT_TRUE(held);
}

TEST(PlatformWindowsTest, ReplaceKeepsAttributesAndRemovesLeftovers) {
  struct Case {
    const char* name;
    DWORD attributes;
  } cases[] = {
      {"plain", FILE_ATTRIBUTE_NORMAL},
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"system, not indexed", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    folder.Write("file.txt", "old\r\n");
    folder.Write("file.txt.rewrite-tmp", "left by a killed pass");
    ASSERT_TRUE(SetFileAttributesA(folder.Path("file.txt").c_str(), c.attributes));
    // What the file system kept of them (not every one keeps every
    // attribute).
    const DWORD compared = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_READONLY;
    const DWORD before = GetFileAttributesA(folder.Path("file.txt").c_str()) & compared;
    Status status = ReplaceFileContents(os, folder.Path("file.txt"), "new\r\n\r\n");
    ASSERT_TRUE(status.ok()) << Describe(status);
    EXPECT_EQ(folder.Read("file.txt"), "new\r\n\r\n");
    EXPECT_EQ(GetFileAttributesA(folder.Path("file.txt").c_str()) & compared, before);
    EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});
  }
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
    Status status = ReplaceFileContents(os, folder.Path("file.txt"), "new\r\n");
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.ToString().find("file.txt"), std::string::npos) << Describe(status);
  }
  EXPECT_EQ(folder.Read("file.txt"), "original\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});

  // A folder in the temporary file's place cannot be removed: the rewrite
  // fails before it starts.
  CreateDirectoryA(folder.Path("file.txt.rewrite-tmp").c_str(), nullptr);
  EXPECT_FALSE(ReplaceFileContents(os, folder.Path("file.txt"), "new\r\n").ok());
  EXPECT_EQ(folder.Read("file.txt"), "original\r\n");
}

TEST(PlatformWindowsTest, CopyToNewFileGoesThroughATemporaryName) {
  TestFolder folder;
  std::filesystem::create_directory(folder.Path("archive"));
  folder.Write("archive/partial-copy.tmp", "left by a killed copy");
  folder.Write("from.txt", "bytes\r\n");
  FileInfo like;
  ASSERT_TRUE(os.Stat(folder.Path("from.txt"), &like).ok());
  Status status = CopyToNewFile(os, "bytes\r\n", like, folder.Path("archive\\copy.txt"));
  ASSERT_TRUE(status.ok()) << Describe(status);
  EXPECT_EQ(folder.List("archive"), std::vector<std::string>{"copy.txt"});
  EXPECT_EQ(folder.Read("archive/copy.txt"), "bytes\r\n");
}

TEST(PlatformWindowsTest, MoveToNewFileMovesTheListItHoldsOpen) {
  TestFolder folder;
  std::filesystem::create_directory(folder.Path("archive"));
  folder.Write("archive/taken.txt", "existing");
  const std::string bytes("a\0b\r\n", 5);
  folder.Write("from.txt", bytes);
  // As the sorter holds the incoming list while it archives it.
  std::string contents;
  FileInfo info;
  File opened(&os);
  ASSERT_TRUE(os.OpenForReading(folder.Path("from.txt"), false, opened.out()).ok());
  ASSERT_TRUE(ReadOpenFile(os, opened, folder.Path("from.txt"), &contents, &info).ok());

  Status taken =
      MoveToNewFile(os, folder.Path("from.txt"), opened, contents, info,
                    folder.Path("archive\\taken.txt"));
  EXPECT_TRUE(taken.IsExists()) << Describe(taken);
  EXPECT_EQ(folder.Read("archive/taken.txt"), "existing");

  Status moved = MoveToNewFile(os, folder.Path("from.txt"), opened, contents, info,
                               folder.Path("archive\\moved.txt"));
  ASSERT_TRUE(moved.ok()) << Describe(moved);
  opened.CloseIgnoringError();
  EXPECT_FALSE(folder.Exists("from.txt"));
  EXPECT_EQ(folder.Read("archive/moved.txt"), bytes);
  EXPECT_EQ(folder.List("archive"), (std::vector<std::string>{"moved.txt", "taken.txt"}));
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
  EXPECT_EQ(busy.path(), folder.path()) << Describe(busy);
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
  EXPECT_TRUE(std::regex_match(os.LocalDate(),
                               std::regex(R"((0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])-\d{4})")));
  const uint32_t before = GetTickCount();
  const uint32_t ticks = static_cast<uint32_t>(os.TickCount());
  EXPECT_LT(ticks - before, 2000u);
}

TEST(PlatformWindowsTest, PathsKeepTheRootFolder) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:\\Lists\\CProxies.txt", "C:\\Lists"},
      {"C:\\Sorvane.exe", "C:\\"},
      // JoinPath on a drive's root doubles the separator.
      {"C:\\\\Sorvane.exe", "C:\\"},
      {"C:/Lists/CProxies.txt", "C:/Lists"},
      {"\\\\server\\share\\CProxies.txt", "\\\\server\\share"},
      {"\\CProxies.txt", "\\"},
      {"CProxies.txt", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParentOf(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(platform::JoinPath("C:\\Lists", "HTTP.txt"), "C:\\Lists\\HTTP.txt");
  EXPECT_STREQ(platform::kDeduplicatorFile, "Mellick.exe");

  // The program's own folder: where this test program lies.
  std::string dir;
  ASSERT_TRUE(os.ProgramDirectory(&dir).ok());
  char own[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, own, MAX_PATH), 0u);
  EXPECT_EQ(platform::JoinPath(dir, "common_test.exe"), own);
}

}  // namespace
