// POSIX (Linux) implementation of platform.h.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/platform.h"

extern char** environ;

namespace platform {
namespace {

Status OsError(const char* action, const std::string& path, int error) {
  return Status::Error(action, path, strerror(error));
}

// The folder part of `path` ("" for a file in the root folder).
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// close() that keeps errno from an earlier failure intact.
void CloseQuietly(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Writes all of `data`, resuming after short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Flushes a folder's entries (a created, renamed or removed name) to disk.
int SyncFolder(const std::string& dir) {
  int fd = open(dir.empty() ? "/" : dir.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// Opens an existing file for writing without blocking on a pipe and checks
// that it is a regular file. Returns -1 with errno set on failure.
int OpenRegularForWriting(const std::string& path, int flags,
                          struct stat* st) {
  int fd = open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    CloseQuietly(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
}

std::string TemporaryPathFor(const std::string& target) {
  return target + ".rewrite-tmp";
}

// The record of an append in progress: the file's length before it, or
// "new" when the append created the file.
std::string UndoPathFor(const std::string& target) {
  return target + ".append-undo";
}

// The temporary file that a copy into `folder` writes before it takes its
// final name.
std::string CopyTemporaryIn(const std::string& folder) {
  return JoinPath(folder, "partial-copy.tmp");
}

// Creates `path` afresh (a leftover or planted name is removed, never
// followed), writes `data` and flushes both the file and its folder.
// Returns 0 or the errno of the step that failed; on failure nothing is
// left at `path`.
int WriteNewFileDurably(const std::string& path, std::string_view data) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
  if (fd < 0) return errno;
  int error = WriteAll(fd, data);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = SyncFolder(ParentOf(path));
  if (error != 0) unlink(path.c_str());
  return error;
}

// Puts back a file whose append was cut short by a kill or a crash, as its
// undo record says, and removes the record.
void UndoInterruptedAppend(const std::string& target) {
  const std::string undo = UndoPathFor(target);
  int fd = open(undo.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Anything but our own record (a planted link, say) is only removed.
    if (errno != ENOENT) unlink(undo.c_str());
    return;
  }
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  text[n > 0 ? n : 0] = '\0';
  struct stat st;
  if (n > 0 && lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (strcmp(text, "new") == 0) {
      unlink(target.c_str());
    } else {
      char* end = nullptr;
      const long long length = strtoll(text, &end, 10);
      if (end != text && *end == '\0' && length >= 0 && length < st.st_size) {
        int file = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (file >= 0) {
          if (ftruncate(file, static_cast<off_t>(length)) == 0) fsync(file);
          close(file);
        }
      }
    }
  }
  unlink(undo.c_str());
  SyncFolder(ParentOf(target));
}

// The file a path finally names: links resolved. Falls back to the path
// itself when it cannot be resolved (it is then not a link to anything).
std::string ResolvedTarget(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

const char kDeduplicatorFile[] = "Mellick";

void PrepareProcess() { signal(SIGXFSZ, SIG_IGN); }

Status ProgramDirectory(std::string* dir) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return OsError("cannot find the program's file", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buffer.size()) {
      *dir = ParentOf(std::string(buffer.data(), static_cast<size_t>(n)));
      return Status();
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

int32_t TickCount() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

std::string LocalDate() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof text, "%m-%d-%Y", &local);
  return text;
}

bool IsOrdinaryFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status CreateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) {
    return OsError("cannot create the folder", path, errno);
  }
  return Status();
}

Status ReadFile(const std::string& path, std::string* contents) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OsError("cannot open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return OsError("cannot read", path, error);
  }
  contents->clear();
  // One read of the expected size; the loop also takes whatever was added
  // since the size was read.
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  contents->resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == contents->size()) contents->resize(contents->size() * 2);
    ssize_t n = read(fd, &(*contents)[used], contents->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      return OsError("cannot read", path, error);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  contents->resize(used);
  return Status();
}

Status AppendFile(const std::string& path, std::string_view data) {
  struct stat st;
  bool created = true;
  int fd = OpenRegularForWriting(path, O_APPEND | O_CREAT | O_EXCL, &st);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = OpenRegularForWriting(path, O_APPEND, &st);
  }
  if (fd < 0) return OsError("cannot open for appending", path, errno);

  // A process killed during the write leaves part of the block behind. The
  // undo record, on disk before the first byte is written, lets the next
  // run put the file back (RemoveStaleTemporary).
  const std::string undo = UndoPathFor(ResolvedTarget(path));
  int error = WriteNewFileDurably(
      undo, created ? std::string("new") : std::to_string(st.st_size));
  if (error != 0) {
    close(fd);
    if (created) unlink(path.c_str());
    return OsError("cannot create", undo, error);
  }

  error = WriteAll(fd, data);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (error != 0) {
    // Leave no partial line for the next run to continue.
    if (created) {
      unlink(path.c_str());
    } else if (ftruncate(fd, st.st_size) == 0) {
      fsync(fd);
    }
    close(fd);
    unlink(undo.c_str());
    return OsError("cannot append to", path, error);
  }
  if (close(fd) != 0) {
    error = errno;
    unlink(undo.c_str());
    return OsError("cannot append to", path, error);
  }
  // The record must be gone for good before the caller goes on (and in
  // the end deletes the incoming list): a record that came back after a
  // crash would undo a completed append. Flushing its folder also flushes
  // the name of a file that the append created, which lies beside it.
  unlink(undo.c_str());
  error = SyncFolder(ParentOf(undo));
  if (error != 0) return OsError("cannot flush the folder of", path, error);
  return Status();
}

Status CopyToNewFile(const std::string& from, const std::string& to) {
  // The copy is written under a temporary name and renamed to `to` only
  // when complete, so that a process killed part-way leaves no partial
  // copy under a real name; the next copy into the folder removes the
  // temporary file.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return OsError("cannot create", to, EEXIST);
  const std::string temporary = CopyTemporaryIn(ParentOf(to));
  int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return OsError("cannot open", from, errno);
  unlink(temporary.c_str());
  int out = open(temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int error = errno;
    close(in);
    return OsError("cannot create", to, error);
  }
  std::vector<char> buffer(1 << 20);
  int error = 0;
  const char* failed = "cannot write";
  const std::string* failed_path = &to;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      failed = "cannot read";
      failed_path = &from;
      break;
    }
    if (n == 0) break;
    error = WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (error != 0) break;
  }
  close(in);
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  // Both programs work under the folder's lock, so nothing of theirs can
  // take the name `to` between the check above and the rename.
  if (error == 0 && rename(temporary.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return OsError(failed, *failed_path, error);
  }
  error = SyncFolder(ParentOf(to));
  if (error != 0) return OsError("cannot flush the folder of", to, error);
  return Status();
}

Status MoveToNewFile(const std::string& from, const std::string& to) {
  // A copy killed part-way in an earlier run may have left its temporary
  // file; the rename below would never meet it.
  unlink(CopyTemporaryIn(ParentOf(to)).c_str());
  // Only a regular file with no other name moves: a link would move in
  // place of the bytes it names, and another name would still reach the
  // moved bytes.
  struct stat st;
  if (lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    int fd = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return OsError("cannot open", from, errno);
    // A rename flushes no data: the bytes go to the disk first.
    int error = fdatasync(fd) == 0 ? 0 : errno;
    close(fd);
    if (error != 0) return OsError("cannot flush", from, error);
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      error = SyncFolder(ParentOf(to));
      if (error == 0) error = SyncFolder(ParentOf(from));
      if (error != 0) return OsError("cannot flush the folder of", to, error);
      return Status();
    }
    // Any failure (another file system, no such flag there, `to` exists,
    // no folder) is met again, and reported, by the copy.
  }
  RETURN_IF_ERROR(CopyToNewFile(from, to));
  return DeleteFile(from);
}

Status DeleteFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return OsError("cannot delete", path, errno);
  return Status();
}

Status ReplaceFile(const std::string& path, std::string_view data) {
  const std::string target = ResolvedTarget(path);
  const std::string temporary = TemporaryPathFor(target);
  struct stat original;
  if (stat(target.c_str(), &original) != 0) {
    return OsError("cannot rewrite", path, errno);
  }
  // A name left by a killed pass, or planted, is removed, never followed.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return OsError("cannot create", temporary, errno);

  int error = WriteAll(fd, data);
  if (error == 0 && fchmod(fd, original.st_mode & 07777) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(temporary.c_str());
    return OsError("cannot rewrite", path, error);
  }
  error = SyncFolder(ParentOf(target));
  if (error != 0) return OsError("cannot flush the folder of", path, error);
  return Status();
}

void RemoveStaleTemporary(const std::string& path) {
  const std::string target = ResolvedTarget(path);
  for (const std::string& name : {path, target}) {
    unlink(TemporaryPathFor(name).c_str());
    UndoInterruptedAppend(name);
  }
}

void StartProgram(const std::string& path) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::string program = path;
  char* argv[] = {&program[0], nullptr};
  pid_t pid;
  // Every file this process opens is close-on-exec, so the child starts
  // with the standard streams only.
  posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

Status DirectoryLock::Acquire(const std::string& dir,
                              std::chrono::milliseconds wait) {
  const std::string folder = dir.empty() ? "/" : dir;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("cannot open the folder", folder, errno);
  // flock() on the folder itself: released by the kernel when the process
  // dies, and no lock file to leave behind.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      close(fd);
      return OsError("cannot lock the folder", folder, error);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return Status::Error("gave up waiting for another run to finish in",
                           folder, "the folder is still locked");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handle_ = fd;
  return Status();
}

void DirectoryLock::Release() {
  if (handle_ >= 0) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace platform
