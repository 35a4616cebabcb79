// The Linux platform layer and the durable file operations above it where
// Linux has its own: links, second names, permission bits and owners,
// file-size limits and write leases. What every platform promises is in
// platform_contract_test.cc.
#include "common/os/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/durable/durable_file.h"
#include "tests/test_folder.h"

namespace {

using platform::FileInfo;
using platform::FileKind;

platform::Platform& os = platform::OperatingSystem();

// Runs `body` in a forked child under a file-size limit; returns what it
// returned as the exit code.
int InChildUnderFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    os.PrepareProcess();
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = limit;
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(body());
  }
  return WaitForChild(pid);
}

// Moves `from` to `to` the way the sorter archives its incoming list.
Status Move(const std::string& from, const std::string& to) {
  platform::File file(&os);
  std::string contents;
  FileInfo info;
  RETURN_IF_ERROR(os.OpenForReading(from, /*follow=*/true, file.out()));
  RETURN_IF_ERROR(ReadOpenFile(os, file, from, &contents, &info));
  return MoveToNewFile(os, from, file, contents, info, to);
}

TEST(PlatformTest, StatTellsKindsAndErrorsApart) {
  TestFolder folder;
  folder.Write("plain", "abc");
  mkdir(folder.Path("dir").c_str(), 0777);
  mkfifo(folder.Path("pipe").c_str(), 0666);
  symlink(folder.Path("plain").c_str(), folder.Path("link").c_str());
  symlink(folder.Path("missing").c_str(), folder.Path("dangling").c_str());
  symlink(folder.Path("loop").c_str(), folder.Path("loop").c_str());
  const struct {
    const char* name;
    bool ok;
    FileKind kind;
    bool link;
  } cases[] = {
      {"plain", true, FileKind::kRegular, false},
      {"dir", true, FileKind::kFolder, false},
      {"pipe", true, FileKind::kOther, false},
      {"link", true, FileKind::kRegular, true},
      {"dangling", true, FileKind::kAbsent, true},
      {"missing", true, FileKind::kAbsent, false},
      {"plain/under-a-file", true, FileKind::kAbsent, false},
      // Only "not there" is absence: anything else is an error.
      {"loop", false, FileKind::kAbsent, false},
      {"loop/x", false, FileKind::kAbsent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    Status status = os.Stat(folder.Path(c.name), &info);
    ASSERT_EQ(status.ok(), c.ok) << status.ToString();
    if (!c.ok) {
      EXPECT_NE(status.ToString().find(c.name), std::string::npos);
      continue;
    }
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.link, c.link);
  }
  FileInfo info;
  EXPECT_FALSE(os.Stat(folder.Path(std::string(5000, 'n')), &info).ok());  // too long
}

TEST(PlatformTest, OpensFollowALinkOnlyWhenAsked) {
  TestFolder folder;
  folder.Write("plain", "abc");
  symlink(folder.Path("plain").c_str(), folder.Path("link").c_str());
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "no follow");
    platform::File reading(&os);
    platform::File appending(&os);
    EXPECT_EQ(os.OpenForReading(folder.Path("link"), follow, reading.out()).ok(), follow);
    EXPECT_EQ(os.OpenForAppending(folder.Path("link"), follow, appending.out()).ok(), follow);
    EXPECT_TRUE(os.OpenForAppending(folder.Path("plain"), follow, platform::File(&os).out()).ok());
  }
  EXPECT_EQ(folder.Read("plain"), "abc");
}

TEST(PlatformTest, RunProgramStartsTheFileOpenedWhateverTheNameHoldsByThen) {
  // Another program takes the name between the open and the start: the
  // file opened runs, a script as well as a binary, and the other not.
  TestFolder folder;
  const auto script = [&folder](const std::string& mark) {
    return "#!/bin/sh\necho " + mark + " >> '" + folder.Path("ran") + "'\nexit 3\n";
  };
  folder.Write("opened", script("opened"));
  folder.Write("other", script("other"));
  folder.InstallIdleDeduplicator();  // a binary, as "Mellick"
  for (const char* name : {"opened", "other", kDeduplicatorProgram}) {
    ASSERT_EQ(chmod(folder.Path(name).c_str(), 0755), 0);
  }
  for (const char* program : {"opened", kDeduplicatorProgram}) {
    SCOPED_TRACE(program);
    platform::File opened(&os);
    ASSERT_TRUE(os.OpenProgram(folder.Path(program), false, opened.out()).ok());
    ASSERT_EQ(link(folder.Path(program).c_str(), folder.Path("kept").c_str()), 0);
    ASSERT_EQ(rename(folder.Path("other").c_str(), folder.Path(program).c_str()), 0);
    int exit_status = -1;
    const Status ran = os.RunProgram(opened.get(), folder.Path(program), &exit_status);
    ASSERT_TRUE(ran.ok()) << ran.ToString();
    EXPECT_EQ(exit_status, std::string(program) == "opened" ? 3 : 0);
    ASSERT_EQ(rename(folder.Path(program).c_str(), folder.Path("other").c_str()), 0);
    ASSERT_EQ(rename(folder.Path("kept").c_str(), folder.Path(program).c_str()), 0);
  }
  // The script that took the names never ran.
  EXPECT_EQ(folder.Read("ran"), "opened\n");
}

TEST(PlatformTest, ProgramsThatCannotBeStarted) {
  // Each fails as a start (kNotFound, "cannot start <path>: ..."), at the
  // open or at the start, and none blocks (a pipe).
  TestFolder folder;
  folder.Write("text", "not a program");
  folder.Write("no interpreter", "#!/nonexistent/sh\n");
  ASSERT_EQ(chmod(folder.Path("no interpreter").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(folder.Path("pipe").c_str(), 0755), 0);
  ASSERT_EQ(symlink(folder.Path("text").c_str(), folder.Path("link").c_str()), 0);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"missing", "No such file or directory"},
      {"link", "Too many levels of symbolic links"},  // not followed
      {"text", "Permission denied"},                  // no right to run it
      {"no interpreter", "No such file or directory"},
      {"folder", "Permission denied"},
      {"pipe", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Path(c.name);
    platform::File program(&os);
    int exit_status = -1;
    Status ran = os.OpenProgram(path, false, program.out());
    if (ran.ok()) ran = os.RunProgram(program.get(), path, &exit_status);
    EXPECT_TRUE(ran.IsNotFound());
    EXPECT_EQ(ran.ToString(), "cannot start " + path + ": " + c.reason);
    EXPECT_EQ(exit_status, -1);
  }
}

TEST(PlatformTest, MoveToNewFileCopiesALinkOrAFileWithOtherNames) {
  // Only the bytes this name gives move: what the other names reach stays.
  const std::string bytes("a\0b\r\nc\r", 7);
  {
    TestFolder folder;  // a link: the bytes it names are copied, not the link
    folder.Write("target.txt", bytes);
    ASSERT_EQ(symlink(folder.Path("target.txt").c_str(), folder.Path("from.txt").c_str()), 0);
    ASSERT_TRUE(Move(folder.Path("from.txt"), folder.Path("to.txt")).ok());
    EXPECT_FALSE(folder.Exists("from.txt"));
    folder.Write("target.txt", "changed later");
    EXPECT_EQ(folder.Read("to.txt"), bytes);
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"target.txt", "to.txt"}));
  }
  {
    TestFolder folder;  // a file with a second name: that name keeps its own bytes
    folder.Write("from.txt", bytes);
    ASSERT_EQ(link(folder.Path("from.txt").c_str(), folder.Path("other.txt").c_str()), 0);
    ASSERT_TRUE(Move(folder.Path("from.txt"), folder.Path("to.txt")).ok());
    EXPECT_FALSE(folder.Exists("from.txt"));
    folder.Write("other.txt", "changed later");
    EXPECT_EQ(folder.Read("to.txt"), bytes);
  }
}

TEST(PlatformTest, CopyIsNeverWiderThanItsSource) {
  TestFolder folder;
  folder.Write("from.txt", "secret\r\n");
  chmod(folder.Path("from.txt").c_str(), 0600);
  FileInfo info;
  ASSERT_TRUE(os.Stat(folder.Path("from.txt"), &info).ok());
  ASSERT_TRUE(CopyToNewFile(os, "secret\r\n", info, folder.Path("to.txt")).ok());
  struct stat st;
  ASSERT_EQ(stat(folder.Path("to.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.Read("to.txt"), "secret\r\n");
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"from.txt", "to.txt"}));
}

TEST(PlatformTest, ReplaceKeepsModeOwnerAndLinks) {
  TestFolder folder;
  TestFolder elsewhere;
  elsewhere.Write("target.txt", "old\r\n");
  chmod(elsewhere.Path("target.txt").c_str(), 0640);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(elsewhere.Path("target.txt").c_str(), 65534, 65534), 0);
  }
  symlink(elsewhere.Path("target.txt").c_str(), folder.Path("link.txt").c_str());

  ASSERT_TRUE(ReplaceFileContents(os, folder.Path("link.txt"), "new\r\n\r\n").ok());
  struct stat st;
  ASSERT_EQ(lstat(folder.Path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(elsewhere.Read("target.txt"), "new\r\n\r\n");
  ASSERT_EQ(stat(elsewhere.Path("target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    // A rewrite by the administrator leaves the list its owner's.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(folder.List(), std::vector<std::string>{"link.txt"});
  EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"target.txt"});
}

TEST(PlatformTest, ReplaceThatFailsWritingLeavesTheOriginal) {
  TestFolder folder;
  folder.Write("file.txt", "original\r\n");
  int code = InChildUnderFileSizeLimit(4096, [&] {
    return ReplaceFileContents(os, folder.Path("file.txt"), std::string(10000, 'n')).ok() ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder.Read("file.txt"), "original\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});
}

TEST(PlatformTest, PlantedTemporaryLinkIsNotFollowed) {
  TestFolder folder;
  TestFolder victim;
  victim.Write("precious", "untouched");
  folder.Write("file.txt", "old\r\n");
  symlink(victim.Path("precious").c_str(), folder.Path("file.txt.rewrite-tmp").c_str());
  ASSERT_TRUE(ReplaceFileContents(os, folder.Path("file.txt"), "new\r\n").ok());
  EXPECT_EQ(victim.Read("precious"), "untouched");
  EXPECT_EQ(folder.Read("file.txt"), "new\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});
}

// The append handle writes at the end of whatever the file holds by then,
// and a list its user may write but not read still opens for appending.
TEST(PlatformTest, AppendGoesToTheEndAndNeedsNoRightToRead) {
  TestFolder folder;
  folder.Write("list.txt", "a\r\n");
  {
    platform::File file(&os);
    ASSERT_TRUE(os.OpenForAppending(folder.Path("list.txt"), true, file.out()).ok());
    folder.Write("list.txt", "a\r\nb\r\n");  // rewritten in place, longer
    ASSERT_TRUE(os.Write(file.get(), "c\r\n").ok());
    ASSERT_TRUE(file.Close().ok());
  }
  EXPECT_EQ(folder.Read("list.txt"), "a\r\nb\r\nc\r\n");

  folder.Write("write-only.txt", "a\r\n");
  const std::string path = folder.Path("write-only.txt");
  // Root may read anything: the write-only file is then another account's,
  // appended to as that account.
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    // For that account to reach it.
    ASSERT_EQ(chmod(platform::ParentOf(folder.path()).c_str(), 0711), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
  }
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    platform::File file(&os);
    if (!os.OpenForAppending(path, true, file.out()).ok()) _exit(3);
    _exit(os.Write(file.get(), "b\r\n").ok() && file.Close().ok() ? 0 : 4);
  }
  EXPECT_EQ(WaitForChild(pid), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(folder.Read("write-only.txt"), "a\r\nb\r\n");
}

// A lease is trusted on the file systems of this machine's own disks and
// memory only; one of a type not known to be local (procfs stands for FUSE
// and network file systems here, which a test cannot mount) is not.
TEST(PlatformTest, OnlyFileSystemsKnownToBeLocalAreLocalDisks) {
  TestFolder folder;
  folder.Write("list.txt", "a\r\n");
  const struct {
    std::string path;
    bool local;
  } cases[] = {{folder.Path("list.txt"), true},
               {"/dev/shm", true},  // tmpfs
               {"/proc/self/status", false},
               {"/sys/kernel", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open";
      continue;
    }
    bool local = !c.local;
    EXPECT_TRUE(os.IsOnLocalDisk(fd, &local).ok());
    EXPECT_EQ(local, c.local);
    // A file on a local disk may be replaced while it is open; elsewhere
    // it is closed first.
    bool may = !c.local;
    EXPECT_TRUE(os.MayReplaceWhileOpen(fd, &may).ok());
    EXPECT_EQ(may, c.local);
    close(fd);
  }
}

TEST(PlatformTest, WriteLeaseOnlyWhileNobodyElseHasTheFileOpen) {
  os.PrepareProcess();  // a broken lease must not end the process
  TestFolder folder;
  folder.Write("list.txt", "a\r\n");
  {
    // Held open for writing by another program: no lease.
    int writer = open(folder.Path("list.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    platform::File file(&os);
    ASSERT_TRUE(os.OpenForReading(folder.Path("list.txt"), false, file.out()).ok());
    Status lease = os.LeaseForWriting(file.get());
    EXPECT_FALSE(lease.ok());
    EXPECT_FALSE(lease.IsNotFound());
    close(writer);
  }
  platform::File file(&os);
  ASSERT_TRUE(os.OpenForReading(folder.Path("list.txt"), false, file.out()).ok());
  ASSERT_TRUE(os.LeaseForWriting(file.get()).ok());
  bool held = false;
  ASSERT_TRUE(os.LeaseStillHeld(file.get(), &held).ok());
  EXPECT_TRUE(held);
  // A writer that opens the file now waits, and the lease tells.
  pid_t writer = fork();
  if (writer == 0) {
    // The lease belongs to the open file, which the fork shares.
    close(static_cast<int>(file.get()));
    int fd = open(folder.Path("list.txt").c_str(), O_WRONLY | O_APPEND);
    _exit(fd >= 0 && write(fd, "b\r\n", 3) == 3 ? 0 : 1);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(os.LeaseStillHeld(file.get(), &held).ok());
  }
  EXPECT_FALSE(held);
  // The writer is still waiting. (Opening the file here would wait too.)
  FileInfo info;
  ASSERT_TRUE(os.StatHandle(file.get(), &info).ok());
  EXPECT_EQ(info.size, 3u);
  file.CloseIgnoringError();
  EXPECT_EQ(WaitForChild(writer), 0);
  EXPECT_EQ(folder.Read("list.txt"), "a\r\nb\r\n");
}

}  // namespace
