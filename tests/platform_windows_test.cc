// The Windows platform layer against real files, processes and locks, and
// the durable file operations above it, where Windows behaves its own way:
// attributes, sharing modes, no leases, drive letters. What every platform
// promises is in platform_contract_test.cc.
#include "common/os/platform.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/durable/durable_file.h"
#include "common/os/wide_names.h"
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

TEST(PlatformWindowsTest, StatTellsAttributesAndSecondNames) {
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
    EXPECT_TRUE(info.owned_by_me && info.link_owned_by_me_or_root);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.links, 1u);
  }

  // A second name shows in the count of links.
  ASSERT_TRUE(CreateHardLinkA(folder.Path("second").c_str(), folder.Path("plain").c_str(),
                              nullptr));
  FileInfo named;
  ASSERT_TRUE(os.Stat(folder.Path("plain"), &named).ok());
  EXPECT_EQ(named.links, 2u);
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
  EXPECT_FALSE(os.OpenForAppending(path, true, File(&os).out()).ok());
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
  ASSERT_TRUE(os.OpenForAppending(folder.Path("kept.txt"), true, file.out()).ok());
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
  Status status = os.OpenForAppending(folder.Path("kept.txt"), true, file.out());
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
  // An open file may keep its name from being taken: a rewrite closes the
  // file it read before it replaces it.
  bool may = true;
  ASSERT_TRUE(os.MayReplaceWhileOpen(file.get(), &may).ok());
  EXPECT_FALSE(may);
}

TEST(PlatformWindowsTest, ReplaceKeepsAttributesAndRemovesLeftovers) {
  struct Case {
    const char* name;
    DWORD attributes;
  } cases[] = {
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

TEST(PlatformWindowsTest, ReplaceOfAFileOthersHoldOpenLeavesTheOriginal) {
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
}

TEST(PlatformWindowsTest, TheLockOfAFolderSpelledOtherwiseIsTheSameLock) {
  TestFolder folder;
  LockHolder holder(folder.path());
  platform::DirectoryLock lock;
  EXPECT_FALSE(lock.Acquire(Upper(folder.path()) + "\\", std::chrono::milliseconds(0)).ok());
  holder.Kill();
  EXPECT_TRUE(lock.Acquire(Upper(folder.path()) + "\\", std::chrono::milliseconds(2000)).ok());
}

TEST(PlatformWindowsTest, ARangeLockOnTheDeduplicatorsFileHoldsTheFolder) {
  // What a run on another machine takes on a share, where the mutex does
  // not reach: a byte-range lock on the deduplicator's file. While it is
  // held (here through a handle of this process, which Windows tells apart
  // from the lock's own), the folder cannot be locked; once let go, it can,
  // and the locked folder's program can still be read.
  TestFolder folder;
  folder.Write("Mellick.exe", "program");
  const std::wstring program = platform::Widen(folder.Path("Mellick.exe"));
  HANDLE other = CreateFileW(program.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED everything = {};
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &everything));
  platform::DirectoryLock lock;
  const Status refused = lock.Acquire(folder.path(), std::chrono::milliseconds(200));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.ToString().find("gave up waiting"), std::string::npos) << refused.ToString();
  ASSERT_TRUE(UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &everything));
  ASSERT_TRUE(lock.Acquire(folder.path(), std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(folder.Read("Mellick.exe"), "program");
  lock.Release();
  CloseHandle(other);
}

// The folder this test program lies in.
std::string OwnFolder() {
  std::string dir;
  EXPECT_TRUE(os.ProgramDirectory(&dir).ok());
  return dir;
}

TEST(PlatformWindowsTest, AFolderDeeperThanMaxPathWorksInEveryCall) {
  // A path of more than MAX_PATH characters reaches each call in a form
  // that takes it; the program lying there is started, and its own folder
  // is one it can work in.
  TestFolder folder(std::string(120, 'l') + "\\" + std::string(120, 'o'));
  const std::string dir = folder.path();
  ASSERT_GT(dir.size(), static_cast<size_t>(MAX_PATH));
  const std::string list = platform::JoinPath(dir, "HTTP.txt");
  const std::string archive = platform::JoinPath(dir, "Old_CProxies");
  folder.Write("HTTP.txt", "a\r\n");
  {
    platform::DirectoryLock lock;
    ASSERT_TRUE(lock.Acquire(dir, std::chrono::milliseconds(2000)).ok());
    FileInfo info;
    ASSERT_TRUE(os.Stat(list, &info).ok());
    EXPECT_EQ(info.kind, FileKind::kRegular);
    std::string target;
    Status resolved = os.ResolveLinks(list, &target);
    ASSERT_TRUE(resolved.ok()) << Describe(resolved);
    EXPECT_EQ(target, list);
    File appended(&os);
    ASSERT_TRUE(os.OpenForAppending(list, true, appended.out()).ok());
    ASSERT_TRUE(os.Write(appended.get(), "b\r\n").ok());
    ASSERT_TRUE(os.Sync(appended.get()).ok());
    ASSERT_TRUE(appended.Close().ok());
    File created(&os);
    const std::string temporary = list + ".rewrite-tmp";
    ASSERT_TRUE(os.CreateExclusive(temporary, false, created.out()).ok());
    ASSERT_TRUE(os.Write(created.get(), "c\r\n").ok());
    ASSERT_TRUE(created.Close().ok());
    ASSERT_TRUE(os.CreateFolder(archive).ok());
    ASSERT_TRUE(os.Link(list, platform::JoinPath(archive, "copy.txt")).ok());
    bool allowed = false;
    ASSERT_TRUE(os.MayRemove(temporary, &allowed).ok());
    EXPECT_TRUE(allowed);
    ASSERT_TRUE(os.Rename(temporary, list, /*replace=*/true).ok());
    File read(&os);
    ASSERT_TRUE(os.OpenForReadingAndFlushing(list, /*follow=*/false, read.out()).ok());
    bool trusted = false;
    std::string owner;
    ASSERT_TRUE(os.IsTrustedOwner(read.get(), dir, &trusted, &owner).ok());
    EXPECT_TRUE(trusted) << owner;
    read.CloseIgnoringError();
    ASSERT_TRUE(os.Remove(platform::JoinPath(archive, "copy.txt")).ok());
  }
  EXPECT_EQ(folder.Read("HTTP.txt"), "c\r\n");
  FileInfo copy;
  ASSERT_TRUE(os.Stat(platform::JoinPath(archive, "copy.txt"), &copy).ok());
  EXPECT_EQ(copy.kind, FileKind::kAbsent);

  ASSERT_TRUE(CopyFileW(platform::Widen(platform::JoinPath(OwnFolder(), "windows_helper.exe"))
                            .c_str(),
                        platform::LongPathForm(platform::Widen(folder.Path("Mellick.exe")))
                            .c_str(),
                        FALSE));
  int exit_status = -1;
  platform::File program(&os);
  Status ran = os.OpenProgram(folder.Path("Mellick.exe"), /*follow=*/false, program.out());
  ASSERT_TRUE(ran.ok()) << Describe(ran);
  // While it is open, the file started by its name can be neither
  // removed nor replaced.
  EXPECT_FALSE(os.Remove(folder.Path("Mellick.exe")).ok());
  ran = os.RunProgram(program.get(), folder.Path("Mellick.exe"), &exit_status);
  ASSERT_TRUE(ran.ok()) << Describe(ran);
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(folder.Read("started"), "C:\\\n0\nfree\n");
  program.CloseIgnoringError();

  // Where nothing is there to start, the start fails.
  ran = os.OpenProgram(folder.Path("missing.exe"), /*follow=*/false, program.out());
  EXPECT_TRUE(ran.IsNotFound()) << Describe(ran);
  EXPECT_NE(Describe(ran).find("cannot start"), std::string::npos) << Describe(ran);
  EXPECT_NE(Describe(ran).find("missing.exe"), std::string::npos) << Describe(ran);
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
