// The POSIX platform layer against real files, processes and limits.
#include "common/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "tests/test_folder.h"

namespace {

// Runs `body` in a forked child under a file-size limit; returns what it
// returned as the exit code.
int InChildUnderFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    platform::PrepareProcess();
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = limit;
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(body());
  }
  return WaitForChild(pid);
}

TEST(PlatformTest, AppendFileIsAllOrNothing) {
  TestFolder folder;
  folder.Write("kept.txt", "line\r\nhalf");
  const std::string big(10000, 'z');
  // A failed append to an existing file puts it back to its old length; a
  // file the failed append created is removed again.
  int code = InChildUnderFileSizeLimit(4096, [&] {
    Status existing = platform::AppendFile(folder.Path("kept.txt"), big);
    Status created = platform::AppendFile(folder.Path("new.txt"), big);
    return (!existing.ok() && !created.ok() &&
            existing.ToString().find("kept.txt") != std::string::npos)
               ? 0
               : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder.Read("kept.txt"), "line\r\nhalf");
  EXPECT_FALSE(folder.Exists("new.txt"));

  ASSERT_TRUE(platform::AppendFile(folder.Path("kept.txt"), "\r\n").ok());
  EXPECT_EQ(folder.Read("kept.txt"), "line\r\nhalf\r\n");
}

TEST(PlatformTest, AppendKilledPartWayIsPutBackByTheNextRun) {
  // A write this large is still going on when the file has grown; the kill
  // then lands inside it.
  const std::string block(256 << 20, 'z');
  const struct {
    bool existed;
    bool linked;  // the path is a link to a file in another folder
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.existed ? "existing" : "new") + (c.linked ? ", linked" : ""));
    TestFolder folder;
    TestFolder elsewhere;
    const std::string path = folder.Path("list.txt");
    const std::string target = c.linked ? elsewhere.Path("target.txt") : path;
    if (c.linked) symlink(target.c_str(), path.c_str());
    if (c.existed) {
      std::ofstream(target, std::ios::binary) << "line\r\nhalf";
    }
    const off_t old_size = c.existed ? 10 : 0;
    bool cut = false;
    for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
      pid_t pid = fork();
      if (pid == 0) _exit(platform::AppendFile(path, block).ok() ? 0 : 1);
      ASSERT_GT(pid, 0);
      struct stat st;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((stat(target.c_str(), &st) != 0 || st.st_size <= old_size) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      kill(pid, SIGKILL);
      WaitForChild(pid);
      cut = stat(target.c_str(), &st) == 0 &&
            st.st_size < old_size + static_cast<off_t>(block.size());
      platform::RemoveStaleTemporary(path);
      if (c.existed) {
        const std::string now = ReadWhole(target);
        EXPECT_TRUE(now == "line\r\nhalf") << now.size() << " bytes";
      } else if (cut) {
        EXPECT_FALSE(folder.Exists("list.txt"));
      }
      if (!c.existed) unlink(path.c_str());
      EXPECT_EQ(folder.List(), c.existed ? std::vector<std::string>{"list.txt"}
                                         : std::vector<std::string>{});
      if (c.linked) {
        EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"target.txt"});
      }
    }
    EXPECT_TRUE(cut) << "no kill landed inside the write";
  }
}

TEST(PlatformTest, CopyKilledPartWayLeavesNoPartialCopy) {
  TestFolder folder;
  folder.Write("from.txt", std::string(256 << 20, 'c'));
  mkdir(folder.Path("archive").c_str(), 0777);
  const std::string to = folder.Path("archive/copy.txt");
  pid_t pid = fork();
  if (pid == 0) _exit(platform::CopyToNewFile(folder.Path("from.txt"), to).ok() ? 0 : 1);
  ASSERT_GT(pid, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (folder.List("archive").empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  kill(pid, SIGKILL);
  WaitForChild(pid);
  const std::vector<std::string> left = folder.List("archive");
  if (!left.empty() && left[0] == "copy.txt") {
    EXPECT_EQ(ReadWhole(to).size(), 256u << 20);  // finished before the kill
  } else {
    EXPECT_FALSE(folder.Exists("archive/copy.txt"));
  }
  folder.Write("small.txt", "s\r\n");
  ASSERT_TRUE(platform::CopyToNewFile(folder.Path("small.txt"), folder.Path("archive/next.txt")).ok());
  std::vector<std::string> after = folder.List("archive");
  after.erase(std::remove(after.begin(), after.end(), "copy.txt"), after.end());
  EXPECT_EQ(after, std::vector<std::string>{"next.txt"});
}

TEST(PlatformTest, MoveToNewFileLeavesOnlyTheNewNameWithTheBytes) {
  const std::string bytes("a\0b\r\nc\r", 7);
  {
    TestFolder folder;  // a plain file: moved
    folder.Write("from.txt", bytes);
    ASSERT_TRUE(platform::MoveToNewFile(folder.Path("from.txt"), folder.Path("to.txt")).ok());
    EXPECT_FALSE(folder.Exists("from.txt"));
    EXPECT_EQ(folder.Read("to.txt"), bytes);
  }
  {
    TestFolder folder;  // never over an existing file
    folder.Write("from.txt", bytes);
    folder.Write("to.txt", "existing");
    EXPECT_FALSE(platform::MoveToNewFile(folder.Path("from.txt"), folder.Path("to.txt")).ok());
    EXPECT_EQ(folder.Read("from.txt"), bytes);
    EXPECT_EQ(folder.Read("to.txt"), "existing");
  }
  {
    TestFolder folder;  // a link: the bytes it names are copied, not the link
    folder.Write("target.txt", bytes);
    ASSERT_EQ(symlink(folder.Path("target.txt").c_str(), folder.Path("from.txt").c_str()), 0);
    ASSERT_TRUE(platform::MoveToNewFile(folder.Path("from.txt"), folder.Path("to.txt")).ok());
    EXPECT_FALSE(folder.Exists("from.txt"));
    folder.Write("target.txt", "changed later");
    EXPECT_EQ(folder.Read("to.txt"), bytes);
  }
  {
    TestFolder folder;  // a file with a second name: that name keeps its own bytes
    folder.Write("from.txt", bytes);
    ASSERT_EQ(link(folder.Path("from.txt").c_str(), folder.Path("other.txt").c_str()), 0);
    ASSERT_TRUE(platform::MoveToNewFile(folder.Path("from.txt"), folder.Path("to.txt")).ok());
    EXPECT_FALSE(folder.Exists("from.txt"));
    folder.Write("other.txt", "changed later");
    EXPECT_EQ(folder.Read("to.txt"), bytes);
  }
}

TEST(PlatformTest, ReplaceFileKeepsModeAndLinks) {
  TestFolder folder;
  TestFolder elsewhere;
  elsewhere.Write("target.txt", "old\r\n");
  chmod(elsewhere.Path("target.txt").c_str(), 0640);
  symlink(elsewhere.Path("target.txt").c_str(), folder.Path("link.txt").c_str());

  ASSERT_TRUE(platform::ReplaceFile(folder.Path("link.txt"), "new\r\n\r\n").ok());
  struct stat st;
  ASSERT_EQ(lstat(folder.Path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(elsewhere.Read("target.txt"), "new\r\n\r\n");
  ASSERT_EQ(stat(elsewhere.Path("target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folder.List(), std::vector<std::string>{"link.txt"});
  EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"target.txt"});
}

TEST(PlatformTest, FailedReplaceLeavesTheOriginal) {
  TestFolder folder;
  folder.Write("file.txt", "original\r\n");
  int code = InChildUnderFileSizeLimit(4096, [&] {
    return platform::ReplaceFile(folder.Path("file.txt"), std::string(10000, 'n')).ok() ? 1 : 0;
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
  ASSERT_TRUE(platform::ReplaceFile(folder.Path("file.txt"), "new\r\n").ok());
  EXPECT_EQ(victim.Read("precious"), "untouched");
  EXPECT_EQ(folder.Read("file.txt"), "new\r\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"file.txt"});
}

TEST(PlatformTest, DirectoryLockIsExclusiveAndDiesWithItsHolder) {
  TestFolder folder;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    platform::DirectoryLock lock;
    if (!lock.Acquire(folder.path(), std::chrono::milliseconds(0)).ok()) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  platform::DirectoryLock lock;
  Status busy = lock.Acquire(folder.path(), std::chrono::milliseconds(200));
  EXPECT_FALSE(busy.ok());
  EXPECT_NE(busy.ToString().find(folder.path()), std::string::npos);

  kill(holder, SIGKILL);
  WaitForChild(holder);
  EXPECT_TRUE(lock.Acquire(folder.path(), std::chrono::milliseconds(2000)).ok());
  lock.Release();
  lock.Release();  // harmless
  EXPECT_TRUE(folder.List().empty());
  close(ready[0]);
  close(ready[1]);
}

TEST(PlatformTest, ClockAndDate) {
  EXPECT_TRUE(std::regex_match(platform::LocalDate(),
                               std::regex(R"((0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])-\d{4})")));
  // The tick count follows the uptime the system reports.
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const double uptime_ms = uptime * 1000.0;
  const double ticks = static_cast<double>(static_cast<uint32_t>(platform::TickCount()));
  EXPECT_LT(std::fabs(std::fmod(uptime_ms, 4294967296.0) - ticks), 2000.0);
}

TEST(PlatformTest, OrdinaryFileIsARegularFile) {
  TestFolder folder;
  folder.Write("plain", "");
  mkdir(folder.Path("dir").c_str(), 0777);
  mkfifo(folder.Path("pipe").c_str(), 0666);
  symlink(folder.Path("plain").c_str(), folder.Path("link").c_str());
  EXPECT_TRUE(platform::IsOrdinaryFile(folder.Path("plain")));
  EXPECT_TRUE(platform::IsOrdinaryFile(folder.Path("link")));
  EXPECT_FALSE(platform::IsOrdinaryFile(folder.Path("dir")));
  EXPECT_FALSE(platform::IsOrdinaryFile(folder.Path("pipe")));
  EXPECT_FALSE(platform::IsOrdinaryFile(folder.Path("missing")));
}

}  // namespace
