// The programs as an administrator runs them unattended on Linux: root
// and the folder's owner take turns in one folder, and each program's
// lines reach the system's log under its own name and priority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOwner = 4242;  // an account of no one: setpriv needs no name

bool CanRunAsOwner() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// Runs the program in `folder` as the account kOwner.
RunResult RunAsOwner(const TestFolder& folder, const char* program) {
  RunOptions options;
  options.wait_for_started = true;
  const std::string id = std::to_string(kOwner);
  options.arguments = {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                       folder.Path(program)};
  return RunProgram("/usr/bin/setpriv", options);
}

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TwoAccountsTest, RootRunThenOwnersRunGiveTheExactFiles) {
  if (!CanRunAsOwner()) GTEST_SKIP() << "needs root and setpriv";
  TestFolder folder;
  // The owner must reach the folder through its temporary parent.
  chmod(fs::path(folder.path()).parent_path().c_str(), 0755);
  folder.InstallSorter();
  folder.InstallDeduplicator();
  ASSERT_EQ(chown(folder.path().c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0750), 0);
  // The owner's list is there already; the others are not.
  folder.Write("BattleNet.txt", "b0\r\n\r\n");
  ASSERT_EQ(chown(folder.Path("BattleNet.txt").c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(folder.Path("BattleNet.txt").c_str(), 0660), 0);

  // Root, with root's usual umask, sorts first and makes the other lists
  // and the archive folder.
  const mode_t umask_before = umask(022);
  folder.Write("CProxies.txt", "h1~*\r\nb1\r\ni1*\r\nd1x\r\n");
  RunResult root = RunProgram(folder.Path(kSorterProgram), {});
  EXPECT_EQ(root.exit_code, 0) << root.stderr_text;
  for (const char* name : {"HTTP.txt", "IPBanned.txt", "Denied_Socks.txt"}) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf(folder.Path(name));
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "the mode of the list that was there";
  }
  const struct stat archive = StatOf(folder.Path("Old_CProxies"));
  EXPECT_EQ(archive.st_uid, kOwner);
  EXPECT_EQ(archive.st_gid, kOwner);
  EXPECT_EQ(archive.st_mode & 07777, 0750u) << "the mode of the lists folder";

  // Then the owner's run, as its unit would start it.
  folder.Write("CProxies.txt", "h2~*\r\nb2\r\ni2*\r\nd2x\r\n");
  ASSERT_EQ(chown(folder.Path("CProxies.txt").c_str(), kOwner, kOwner), 0);
  RunResult owner = RunAsOwner(folder, kSorterProgram);
  umask(umask_before);
  EXPECT_EQ(owner.exit_code, 0) << owner.stderr_text;
  EXPECT_EQ(owner.stderr_text, "");
  EXPECT_EQ(folder.Read("HTTP.txt"), "h1\r\nh2\r\n\r\n");
  EXPECT_EQ(folder.Read("BattleNet.txt"), "b0\r\nb1\r\nb2\r\n\r\n");
  EXPECT_EQ(folder.Read("IPBanned.txt"), "i1\r\ni2\r\n\r\n");
  EXPECT_EQ(folder.Read("Denied_Socks.txt"), "d1\r\nd2\r\n\r\n");
  EXPECT_FALSE(folder.Exists("CProxies.txt"));
  EXPECT_EQ(folder.List("Old_CProxies").size(), 2u);
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                      "IPBanned.txt", "Mellick", "Old_CProxies", "Sorvane"}));
}

// A service manager or shell that ignores SIGCHLD leaves it ignored in
// the programs it starts; the kernel would then reap Mellick by itself,
// and the sorter could not learn how its pass ended.
TEST(StartedIgnoringChildrenTest, TheSorterStillWaitsForMellick) {
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallDeduplicator();
  folder.Write("CProxies.txt", "h1~*\r\n");
  folder.Write("HTTP.txt", "h0\r\nh0\r\n");
  RunOptions options;
  options.child_exits_ignored = true;
  options.wait_for_started = true;
  const RunResult result = RunProgram(folder.Path(kSorterProgram), options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(folder.Read("HTTP.txt"), "h0\r\nh1\r\n\r\n");
  EXPECT_FALSE(folder.Exists("CProxies.txt"));
}

// One datagram as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MSG".
struct LogLine {
  int priority = -1;
  std::string ident;
  std::string message;
};

LogLine Parse(const std::string& datagram) {
  LogLine line;
  const size_t close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) return line;
  line.priority = std::stoi(datagram.substr(1, close - 1));
  const std::string rest = datagram.substr(close + 1 + 16);  // past the time stamp
  const size_t bracket = rest.find('[');
  const size_t colon = rest.find("]: ");
  if (bracket == std::string::npos || colon == std::string::npos) return line;
  line.ident = rest.substr(0, bracket);
  line.message = rest.substr(colon + 3);
  return line;
}

// Runs the program with /dev/log bound to a socket of this test, in a
// mount namespace of its own, and returns what reached it; false when the
// system does not let this process make one (not root, or a container
// without the right). `stderr_fd`, unless -1, is the program's stderr; it
// starts with SIGPIPE at its default, as a shell starts a program.
bool RunWithPrivateLog(const std::string& program, std::vector<LogLine>* lines, int* exit_code,
                       int stderr_fd = -1) {
  TestFolder sockets;
  const std::string socket_path = sockets.Path("log");
  const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (receiver < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socket_path.c_str());
  if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(receiver);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A private /dev holding only the log: the programs open nothing else
    // there.
    if (unshare(CLONE_NEWNS) != 0) _exit(120);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    if (mount("none", "/dev", "tmpfs", 0, nullptr) != 0) _exit(122);
    if (symlink(socket_path.c_str(), "/dev/log") != 0) _exit(123);
    if (stderr_fd >= 0 && dup2(stderr_fd, STDERR_FILENO) < 0) _exit(123);
    signal(SIGPIPE, SIG_DFL);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(124);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (*exit_code >= 120 && *exit_code <= 124) {
    close(receiver);
    return false;
  }
  char buffer[8192];
  ssize_t n;
  while ((n = recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    lines->push_back(Parse(std::string(buffer, static_cast<size_t>(n))));
  }
  close(receiver);
  return true;
}

// Whatever stderr is: a stderr whose reader has gone (a pipe closed at
// its other end) takes none of the lines, and must neither end either
// program nor keep the lines from the log.
TEST(SystemLogTest, EachProgramLogsUnderItsOwnNameAtItsPriority) {
  for (const bool closed_pipe : {false, true}) {
    SCOPED_TRACE(closed_pipe ? "stderr a pipe without a reader" : "stderr the test's");
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    // A record that is not the sorter's: Sorvane removes it with a warning.
    // A read-only list with repeats: Mellick's pass fails, and so does
    // Sorvane's run, which waited for it.
    folder.Write("Sorvane.undo", "Sorvane undo");
    folder.Write("HTTP.txt", "h\r\nh\r\n");
    ASSERT_EQ(chmod(folder.Path("HTTP.txt").c_str(), 0444), 0);
    int pipe_ends[2] = {-1, -1};
    if (closed_pipe) {
      ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
      close(pipe_ends[0]);
    }

    std::vector<LogLine> lines;
    int exit_code = -1;
    const bool ran = RunWithPrivateLog(folder.Path(kSorterProgram), &lines, &exit_code,
                                       pipe_ends[1]);
    if (closed_pipe) close(pipe_ends[1]);
    if (!ran) GTEST_SKIP() << "cannot make a mount namespace here";
    EXPECT_EQ(exit_code, 1) << "-1: ended by a signal";
    // Mellick's failure as it ends; then Sorvane's warning and failure as
    // its run, which waited for Mellick, ends.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].ident, "Mellick");
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(lines[0].message,
              "cannot rewrite " + folder.Path("HTTP.txt") + ": the file is read-only");
    EXPECT_EQ(lines[1].ident, "Sorvane");
    EXPECT_EQ(lines[1].priority, LOG_USER | LOG_WARNING);
    EXPECT_NE(lines[1].message.find("Sorvane.undo"), std::string::npos) << lines[1].message;
    EXPECT_EQ(lines[2].ident, "Sorvane");
    EXPECT_EQ(lines[2].priority, LOG_USER | LOG_ERR);
    EXPECT_NE(lines[2].message.find(folder.Path("Mellick")), std::string::npos)
        << lines[2].message;
    EXPECT_NE(lines[2].message.find("exit status 1"), std::string::npos) << lines[2].message;
    EXPECT_EQ(folder.Read("HTTP.txt"), "h\r\nh\r\n");
  }
}

// A chain that changed something reports each program's run at the
// information level under its own name, before anything else; an idle
// chain reports nothing.
TEST(SystemLogTest, EachRunThatChangedSomethingIsReportedAtInfo) {
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallDeduplicator();
  folder.Write("HTTP.txt", "h\r\n\r\n");
  folder.Write("CProxies.txt", "h~*\r\nb\r\nb*\r\n");

  std::vector<LogLine> lines;
  int exit_code = -1;
  if (!RunWithPrivateLog(folder.Path(kSorterProgram), &lines, &exit_code)) {
    GTEST_SKIP() << "cannot make a mount namespace here";
  }
  EXPECT_EQ(exit_code, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].ident, "Sorvane");
  EXPECT_EQ(lines[0].priority, LOG_USER | LOG_INFO);
  EXPECT_EQ(lines[0].message.rfind("sorted CProxies.txt: 3 lines (0 comments, 0 without an "
                                   "entry); appended HTTP.txt 1, BattleNet.txt 1, IPBanned.txt "
                                   "0, Denied_Socks.txt 0; 0 repeats within the list, 1 pruned "
                                   "as BattleNet.txt holds it; archive copy " +
                                       folder.List("Old_CProxies")[0] + "; ",
                                   0),
            0u)
      << lines[0].message;
  EXPECT_EQ(lines[1].ident, "Mellick");
  EXPECT_EQ(lines[1].priority, LOG_USER | LOG_INFO);
  EXPECT_EQ(lines[1].message.rfind("rewrote HTTP.txt whole: 1 line kept, 1 repeat and 2 empty "
                                   "lines dropped; ",
                                   0),
            0u)
      << lines[1].message;

  lines.clear();
  ASSERT_TRUE(RunWithPrivateLog(folder.Path(kSorterProgram), &lines, &exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(lines.empty()) << lines[0].message;
}

}  // namespace
