// What every platform's implementation of the Platform interface promises,
// and the durable file operations above it, against real files, processes
// and locks. The same cases run on each platform; what only one platform
// has (links, leases, file-size limits, sharing modes, attributes) is in
// platform_test.cc and platform_windows_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/durable/durable_file.h"
#include "common/os/platform.h"
#include "tests/test_folder.h"

namespace {

using platform::File;
using platform::FileInfo;
using platform::FileKind;

platform::Platform& os = platform::OperatingSystem();

// Opens and reads `path` as the sorter holds its incoming list while it
// archives it.
struct HeldList {
  explicit HeldList(const std::string& name) : path(name), opened(&os) {
    read = os.OpenForReading(path, /*follow=*/false, opened.out());
    if (read.ok()) read = ReadOpenFile(os, opened, path, &contents, &info);
  }
  Status MoveTo(const std::string& to) const {
    return MoveToNewFile(os, path, opened, contents, info, to);
  }
  std::string path;
  File opened;
  Status read;
  std::string contents;
  FileInfo info;
};

TEST(PlatformContractTest, StatTellsFilesFoldersAbsenceAndIdentity) {
  TestFolder folder;
  folder.Write("plain", "abc");
  folder.Write("other", "abc");
  std::filesystem::create_directory(folder.Path("dir"));
  FileInfo named;
  ASSERT_TRUE(os.Stat(folder.Path("plain"), &named).ok());
  EXPECT_EQ(named.kind, FileKind::kRegular);
  EXPECT_FALSE(named.link);
  EXPECT_EQ(named.size, 3u);
  EXPECT_TRUE(named.owned_by_me && named.link_owned_by_me_or_root);
  EXPECT_TRUE(platform::IsVisibleRegularFile(named));
  EXPECT_EQ(named.links, 1u);
  FileInfo info;
  ASSERT_TRUE(os.Stat(folder.Path("dir"), &info).ok());
  EXPECT_EQ(info.kind, FileKind::kFolder);
  // Missing, and missing with its folder: absent, not an error.
  for (const std::string& missing :
       {std::string("missing"), platform::JoinPath("no-folder", "missing")}) {
    info.kind = FileKind::kRegular;
    ASSERT_TRUE(os.Stat(folder.Path(missing), &info).ok()) << missing;
    EXPECT_EQ(info.kind, FileKind::kAbsent) << missing;
  }

  // The name and the open file agree on the file's identity and times;
  // another file differs.
  FileInfo opened, other;
  ASSERT_TRUE(os.Stat(folder.Path("other"), &other).ok());
  File file(&os);
  ASSERT_TRUE(os.OpenForReading(folder.Path("plain"), false, file.out()).ok());
  ASSERT_TRUE(os.StatHandle(file.get(), &opened).ok());
  EXPECT_TRUE(platform::IsUnchanged(opened, named));
  EXPECT_FALSE(platform::IsSameFile(other, named));
  // Times count from 1970.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_LT(std::llabs(now_ns - named.modified_ns), int64_t{3600} * 1000000000);

  // Anyone may date a file far ahead (here 2300), past what 64 bits of
  // nanoseconds since 1970 hold: its time still tells it from one a second
  // later.
  SetModifiedTime(folder.Path("plain"), 10413792000);
  SetModifiedTime(folder.Path("other"), 10413792001);
  FileInfo later, later_other;
  ASSERT_TRUE(os.Stat(folder.Path("plain"), &later).ok());
  ASSERT_TRUE(os.Stat(folder.Path("other"), &later_other).ok());
  EXPECT_NE(later.modified_ns, later_other.modified_ns);
  ASSERT_TRUE(os.StatHandle(file.get(), &opened).ok());
  EXPECT_EQ(opened.modified_ns, later.modified_ns);
}

TEST(PlatformContractTest, ErrorsCarryTheirCodeAndName) {
  TestFolder folder;
  folder.Write("taken.txt", "x");
  folder.Write("from.txt", "y");
  std::filesystem::create_directory(folder.Path("dir"));
  File file(&os);
  struct Case {
    const char* what;
    Status status;
    Status::Code code;
    const char* named;
  } cases[] = {
      {"open a missing file", os.OpenForReading(folder.Path("missing.txt"), true, file.out()),
       Status::Code::kNotFound, "missing.txt"},
      {"append to a missing file", os.OpenForAppending(folder.Path("missing.txt"), true, file.out()),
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
    EXPECT_EQ(c.status.code(), c.code) << c.what << ": " << c.status.ToString();
    EXPECT_NE(c.status.ToString().find(c.named), std::string::npos) << c.status.ToString();
  }
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(folder.Read("taken.txt"), "x");
  EXPECT_EQ(folder.Read("from.txt"), "y");

  // With `replace` the taken name goes.
  ASSERT_TRUE(os.Rename(folder.Path("from.txt"), folder.Path("taken.txt"), true).ok());
  EXPECT_EQ(folder.Read("taken.txt"), "y");
  EXPECT_FALSE(folder.Exists("from.txt"));
}

TEST(PlatformContractTest, LargeFilesReadInPartsComeBackWhole) {
  // Sizes around the parts' edges, above the size read on several threads.
  for (size_t size : {size_t{16} << 20, (size_t{37} << 20) + 3, (size_t{4} << 20) * 5 - 1}) {
    SCOPED_TRACE(size);
    TestFolder folder;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    folder.Write("big.txt", bytes);
    std::string contents = "left over from before";
    FileInfo info;
    ASSERT_TRUE(ReadWholeFile(os, folder.Path("big.txt"), false, &contents, &info).ok());
    EXPECT_TRUE(contents == bytes);
    EXPECT_EQ(info.size, size);
  }
}

TEST(PlatformContractTest, ABufferReadIntoAgainTakesASomewhatLargerFileInPlace) {
  // The deduplicator reads list after list into one buffer: one of about
  // the same size must not make it anew, on a small file or a large one.
  for (size_t size : {size_t{1} << 20, size_t{20} << 20}) {
    SCOPED_TRACE(size);
    TestFolder folder;
    folder.Write("first.txt", std::string(size, 'a'));
    const std::string second(size + size / 8, 'b');
    folder.Write("second.txt", second);
    std::string contents;
    FileInfo info;
    ASSERT_TRUE(ReadWholeFile(os, folder.Path("first.txt"), false, &contents, &info).ok());
    const char* const buffer = contents.data();
    ASSERT_TRUE(ReadWholeFile(os, folder.Path("second.txt"), false, &contents, &info).ok());
    EXPECT_TRUE(contents == second);
    EXPECT_EQ(contents.data(), buffer);
  }
}

TEST(PlatformContractTest, ReplaceWritesTheNewBytesAndLeavesNoTemporaryFile) {
  TestFolder folder;
  folder.Write("file.txt", "old\r\n");
  folder.Write("file.txt.rewrite-tmp", "left by a killed pass");
  const std::string bytes("new\r\n\0\r\n\r\n", 9);
  Status status = ReplaceFileContents(os, folder.Path("file.txt"), bytes);
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_EQ(folder.Read("file.txt"), bytes);
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});
}

TEST(PlatformContractTest, ReplaceThatCannotStartLeavesTheOriginal) {
  // A folder in the temporary file's place cannot be removed: the rewrite
  // fails before it starts.
  TestFolder folder;
  folder.Write("file.txt", "original\r\n");
  std::filesystem::create_directory(folder.Path("file.txt.rewrite-tmp"));
  Status status = ReplaceFileContents(os, folder.Path("file.txt"), "new\r\n");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.ToString().find("file.txt"), std::string::npos) << status.ToString();
  EXPECT_EQ(folder.Read("file.txt"), "original\r\n");
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"file.txt", "file.txt.rewrite-tmp"}));
}

TEST(PlatformContractTest, CopyToNewFileNeverOverwritesAndLeavesNoTemporaryFile) {
  TestFolder folder;
  std::filesystem::create_directory(folder.Path("archive"));
  folder.Write("archive/partial-copy.tmp", "left by a killed copy");
  folder.Write("archive/taken.txt", "existing");
  folder.Write("from.txt", "bytes\r\n");
  FileInfo like;
  ASSERT_TRUE(os.Stat(folder.Path("from.txt"), &like).ok());
  const std::string bytes("a\0b\r\n", 5);
  const std::string archive = folder.Path("archive");
  Status taken = CopyToNewFile(os, bytes, like, platform::JoinPath(archive, "taken.txt"));
  EXPECT_TRUE(taken.IsExists()) << taken.ToString();
  EXPECT_EQ(folder.Read("archive/taken.txt"), "existing");
  Status status = CopyToNewFile(os, bytes, like, platform::JoinPath(archive, "copy.txt"));
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_EQ(folder.Read("archive/copy.txt"), bytes);
  EXPECT_EQ(folder.List("archive"), (std::vector<std::string>{"copy.txt", "taken.txt"}));
}

TEST(PlatformContractTest, MoveToNewFileMovesTheListItHoldsOpen) {
  TestFolder folder;
  std::filesystem::create_directory(folder.Path("archive"));
  folder.Write("archive/taken.txt", "existing");
  const std::string bytes("a\0b\r\nc\r", 7);
  folder.Write("from.txt", bytes);
  const std::string archive = folder.Path("archive");
  HeldList list(folder.Path("from.txt"));
  ASSERT_TRUE(list.read.ok()) << list.read.ToString();

  // Never over an existing file.
  Status taken = list.MoveTo(platform::JoinPath(archive, "taken.txt"));
  EXPECT_TRUE(taken.IsExists()) << taken.ToString();
  EXPECT_EQ(folder.Read("archive/taken.txt"), "existing");
  EXPECT_EQ(folder.Read("from.txt"), bytes);

  Status moved = list.MoveTo(platform::JoinPath(archive, "moved.txt"));
  ASSERT_TRUE(moved.ok()) << moved.ToString();
  list.opened.CloseIgnoringError();
  EXPECT_FALSE(folder.Exists("from.txt"));
  EXPECT_EQ(folder.Read("archive/moved.txt"), bytes);
  EXPECT_EQ(folder.List(), std::vector<std::string>{"archive"});
  EXPECT_EQ(folder.List("archive"), (std::vector<std::string>{"moved.txt", "taken.txt"}));
}

TEST(PlatformContractTest, DirectoryLockIsExclusiveAndDiesWithItsHolder) {
  TestFolder folder;
  LockHolder holder(folder.path());
  platform::DirectoryLock lock;
  Status busy = lock.Acquire(folder.path(), std::chrono::milliseconds(200));
  // Put off, as for a busy list: the run exits with status 75.
  EXPECT_TRUE(busy.IsBusy()) << busy.ToString();
  EXPECT_EQ(busy.path(), folder.path()) << busy.ToString();

  holder.Kill();
  EXPECT_TRUE(lock.Acquire(folder.path(), std::chrono::milliseconds(2000)).ok());
  lock.Release();
  lock.Release();  // harmless
  EXPECT_TRUE(folder.List().empty());
}

TEST(PlatformContractTest, ClockAndDate) {
  EXPECT_TRUE(std::regex_match(os.LocalDate(),
                               std::regex(R"((0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])-\d{4})")));
  // The tick count follows the system's own count since it started.
  const uint32_t system = SystemMillisecondsSinceBoot();
  const uint32_t ticks = static_cast<uint32_t>(os.TickCount());
  EXPECT_LT(std::abs(static_cast<int32_t>(ticks - system)), 2000);
  // The steady clock times a wait at least as long as it was.
  const std::chrono::nanoseconds before = os.SteadyTime();
  os.Sleep(std::chrono::milliseconds(20));
  EXPECT_GE(os.SteadyTime() - before, std::chrono::milliseconds(20));
}

// The pages given back lie wholly within the bytes named: a buffer's
// bytes around them, where the allocator keeps its own records, stay.
TEST(PlatformContractTest, GivingBackPagesLeavesTheBytesAroundThemAlone) {
  constexpr size_t kRoom = size_t{1} << 20;
  std::vector<char> buffer(kRoom + 2 * 65536, 'x');
  for (const size_t skip : {size_t{0}, size_t{1}, size_t{4095}}) {
    std::fill(buffer.begin(), buffer.end(), 'x');
    // Named: 3 bytes short of 1 MiB, from `skip` bytes past the buffer's
    // first 64 KiB boundary (whole pages of any size up to that).
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.data());
    char* const aligned = buffer.data() + ((65536 - start % 65536) % 65536);
    char* const begin = aligned + skip;
    const size_t size = kRoom - 3;
    platform::GiveBackPages(begin, size);
    size_t outside_changed = 0, inside_kept = 0;
    for (char* p = buffer.data(); p != buffer.data() + buffer.size(); ++p) {
      // The first and last 64 KiB of what was named may be parts of pages.
      const bool inside = p >= begin + 65536 && p < begin + size - 65536;
      if (p < begin || p >= begin + size) outside_changed += *p != 'x';
      if (inside) inside_kept += *p == 'x';
    }
    EXPECT_EQ(outside_changed, 0u) << skip;
#if defined(__linux__)
    EXPECT_EQ(inside_kept, 0u) << skip;  // given back: zeros
#else
    (void)inside_kept;
#endif
  }
}

// Uncached writes go straight to the disk where the file system can, in
// blocks: whatever the position and the length, the file gets the bytes
// where Write would put them, and the usual writes after them go on.
TEST(PlatformContractTest, UncachedWritesLandWhereWritesWouldAndWritesGoOnAfterThem) {
  struct Case {
    size_t before;  // bytes written first, so that the position is not aligned
    size_t size;    // of the uncached write
  };
  const Case kCases[] = {
      {0, 100},                          // small: written as Write does
      {0, size_t{1} << 20},              // aligned from start to end
      {17, (size_t{3} << 20) + 4095},    // neither start nor end aligned
      {4096, (size_t{1} << 20) + 1},     // an aligned start past the first block
      {4095, (size_t{5} << 20) + 12345},
  };
  TestFolder folder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.before);
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    uint32_t state = static_cast<uint32_t>(c.size);
    for (char& b : bytes) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<char>(state >> 24);
    }
    const std::string path = folder.Path("record");
    std::filesystem::remove(path);
    File file(&os);
    ASSERT_TRUE(os.CreateExclusive(path, /*shared=*/false, file.out()).ok());
    const std::string head(c.before, 'h');
    ASSERT_TRUE(os.Write(file.get(), head).ok());
    ASSERT_TRUE(os.WriteUncached(file.get(), bytes).ok());
    ASSERT_TRUE(os.Write(file.get(), "after\r\n").ok());
    ASSERT_TRUE(os.Sync(file.get()).ok());
    ASSERT_TRUE(file.Close().ok());
    EXPECT_TRUE(folder.Read("record") == head + bytes + "after\r\n");
  }
}

TEST(PlatformContractTest, RandomBytesDifferFromCallToCall) {
  uint64_t first[2] = {}, second[2] = {};
  ASSERT_TRUE(platform::RandomBytes(first, sizeof first));
  ASSERT_TRUE(platform::RandomBytes(second, sizeof second));
  EXPECT_FALSE(first[0] == second[0] && first[1] == second[1]);
}

}  // namespace
