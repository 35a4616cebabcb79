/*
 * Runs programs as real child processes in throwaway folders and collects what they leave behind.
 * RunProgram and StartProgram share one fork-and-exec helper: the first waits and then reads the
 * output back, while a pid from the second has to go to WaitForChild to be reaped. LockHolder
 * forks without exec, so its child takes the lock with this program's own code and reports over a
 * pipe before the constructor returns.
 */
#include "tests/test_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/os/platform.h"

namespace fs = std::filesystem;

const char kSorterProgram[] = "Sorvane";
const char kDeduplicatorProgram[] = "Mellick";

TestFolder::TestFolder(const std::string& leaf) {
  std::string base = fs::temp_directory_path().string() + "/nolvaro-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
  if (mkdtemp(&base[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  parent_ = base;
  // The destructor removes parent_, so files that a test puts beside the leaf folder go with it.
  path_ = parent_ + "/" + leaf;
  fs::create_directories(path_);
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  // Make everything removable again (tests take write bits away).
  for (auto it = fs::recursive_directory_iterator(parent_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so the second test keeps the permission change from reaching a
    // link's target outside the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // The iterator opens a directory only on the next increment, so the owner's bits have to be
      // back before then for it to descend.
      fs::permissions(it->path(), fs::perms::owner_all,
                      fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(parent_, ignored);
}

std::string TestFolder::Path(const std::string& name) const {
  return path_ + "/" + name;
}

void TestFolder::InstallSorter() const {
  fs::copy_file(SORVANE_BIN, Path(kSorterProgram), fs::copy_options::overwrite_existing);
}

void TestFolder::InstallDeduplicator() const {
  fs::copy_file(MELLICK_BIN, Path(kDeduplicatorProgram), fs::copy_options::overwrite_existing);
}

void TestFolder::InstallIdleDeduplicator() const {
  fs::copy_file(IDLE_PROGRAM_BIN, Path(kDeduplicatorProgram),
                fs::copy_options::overwrite_existing);
}

namespace {

// A negative descriptor leaves that stream shared with this process. A program that cannot be
// executed still yields a pid, and shows up later as exit code 127.
pid_t Spawn(const std::string& program, const RunOptions& options, int err_fd,
            int out_fd = -1) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which therefore must not change from here on.
  // Arguments {"a", "b"} give {program, "a", "b", nullptr}.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (err_fd >= 0) dup2(err_fd, 2);
    if (out_fd >= 0) dup2(out_fd, 1);
    // An ignored signal stays ignored across exec, unlike a handler, which would be reset.
    if (options.child_exits_ignored) signal(SIGCHLD, SIG_IGN);
    if (options.file_size_limit != 0) {
      struct rlimit limit;
      // Lowering the hard limit too keeps an unprivileged child from raising the soft one again.
      limit.rlim_cur = limit.rlim_max = options.file_size_limit;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.memory_limit != 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = options.memory_limit;
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
  }
  return pid;
}

// WEXITSTATUS lies in 0 to 255, so -1 cannot be mistaken for a real exit code: exit(3) gives 3,
// while SIGKILL gives -1 and signal 9.
int ExitCodeOf(int status, int* signal_number) {
  if (WIFSIGNALED(status)) {
    if (signal_number != nullptr) *signal_number = WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  if (options.wait_for_started) {
    // Programs the child starts and leaves behind become our children.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  char err_path[] = "/tmp/nolvaro-stderr-XXXXXX";
  int err_fd = mkstemp(err_path);
  // The file has no name from here on, and its storage goes when the last descriptor closes.
  unlink(err_path);

  char out_path[] = "/tmp/nolvaro-stdout-XXXXXX";
  int out_fd = mkstemp(out_path);
  unlink(out_path);
  int terminal = -1;  // the pseudo-terminal's master side
  int child_out = out_fd;
  if (options.stdout_terminal) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    child_out = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    if (child_out < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  }

  RunResult result;
  pid_t pid = Spawn(program, options, err_fd, child_out);
  // While this copy stayed open the terminal would still have a writer, and the read loop below
  // would wait instead of getting EIO.
  if (terminal >= 0) close(child_out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = ExitCodeOf(status, &result.signal);
  if (options.wait_for_started) {
    // Reaps until no child is left (ECHILD). This takes in every child of this process, so a pid
    // from StartProgram would be collected here as well.
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
  }
  // The child wrote through a duplicate of this descriptor, which shares its offset, so reading
  // has to go back to the start.
  lseek(err_fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err_fd, buffer, sizeof buffer)) > 0) {
    result.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  close(err_fd);
  lseek(out_fd, 0, SEEK_SET);
  // A terminal's output stays readable after its last writer is gone,
  // until it reports the hang-up (EIO).
  const int out = terminal >= 0 ? terminal : out_fd;
  while ((n = read(out, buffer, sizeof buffer)) > 0) {
    result.stdout_text.append(buffer, static_cast<size_t>(n));
  }
  close(out_fd);
  if (terminal >= 0) close(terminal);
  return result;
}

pid_t StartProgram(const std::string& program) {
  return Spawn(program, RunOptions(), -1);
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitCodeOf(status, nullptr);
}

LockHolder::LockHolder(const std::string& dir) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    platform::DirectoryLock lock;
    // Exiting closes the child's end of the pipe, which the parent sees as end of file instead of
    // a byte.
    if (!lock.Acquire(dir, std::chrono::milliseconds(0)).ok()) _exit(1);
    const char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // The lock object must stay alive, so the child never leaves this scope until it is killed.
    for (;;) pause();
  }
  // With its own write end still open, the parent would never see end of file from a child that
  // failed.
  close(ready[1]);
  char c;
  const bool held = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (pid > 0) process_ = pid;
  if (!held) {
    // A destructor does not run when its constructor throws, so the child is reaped here.
    Kill();
    throw std::runtime_error("no other process holds the lock of " + dir);
  }
}

void LockHolder::Kill() {
  if (process_ < 0) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  // SIGKILL takes effect asynchronously; only after this wait is the holder sure to be gone.
  WaitForChild(static_cast<pid_t>(process_));
  process_ = -1;
}

uint32_t SystemMillisecondsSinceBoot() {
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  // The reduction comes before the cast because converting an out-of-range double is undefined. An
  // uptime of 4294968 s is 4294968000 ms and gives 704.
  return static_cast<uint32_t>(std::fmod(uptime * 1000.0, 4294967296.0));
}

void SetModifiedTime(const std::string& path, int64_t seconds) {
  // UTIME_OMIT leaves the access time as it was.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot date " + path);
  }
}
