// Linux implementation of platform.h: /proc/self/exe, CLOCK_BOOTTIME,
// renameat2 and write leases are Linux's own.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/os/platform.h"
#include "common/os/system_log.h"

extern char** environ;

namespace platform {
namespace {

Status OsError(const char* action, const std::string& path, int error) {
  Status::Code code = Status::Code::kIoError;
  if (error == ENOENT) code = Status::Code::kNotFound;
  if (error == EEXIST) code = Status::Code::kExists;
  if (error == EXDEV) code = Status::Code::kCrossDevice;
  return Status::Error(action, path, strerror(error), code);
}

// A program that cannot be started, for whatever reason: kNotFound, as
// RunProgram's callers tell such a start from a failed wait.
Status NotStarted(const std::string& path, int error) {
  return Status::Error("cannot start", path, strerror(error), Status::Code::kNotFound);
}

// Paths of open files, for the messages of operations on handles.
std::string NameOf(Handle file) { return "open file " + std::to_string(file); }

// A write() that took none of its bytes. A FUSE file system in direct_io
// mode returns what its server reports, 0 from one whose store is full:
// asking again would never end.
Status NothingWritten(Handle file) {
  return Status::Error("cannot write", NameOf(file), "the file system wrote nothing");
}

int Fd(Handle file) { return static_cast<int>(file); }

// How long the opens of one process wait, in all, for other programs to
// give up their leases (OpenOnceLeaseIsGiven): a run that waits for a list
// anyway (the sorter's wait for its writer) then waits little more than it
// says, however often it asks.
constexpr std::chrono::milliseconds kLeaseWait{3000};
std::atomic<int64_t> lease_waited_ms{0};

// Runs `open_file`, an open() with O_NONBLOCK, until it no longer fails for
// a lease that another program holds on the file (EWOULDBLOCK), while the
// process's wait for leases lasts: Samba, for one, holds a lease for each
// client that caches the file, and gives it up once that client has
// written back what it cached. The failed open has asked the holder to let
// go, and the kernel takes the lease away itself after
// /proc/sys/fs/lease-break-time (45 seconds unless set otherwise). Returns
// what the last open returned, with errno set by it.
template <typename Open>
int OpenOnceLeaseIsGiven(Open open_file) {
  constexpr std::chrono::milliseconds kStep{20};
  for (;;) {
    const int fd = open_file();
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    if (lease_waited_ms.fetch_add(kStep.count()) + kStep.count() > kLeaseWait.count()) {
      errno = EWOULDBLOCK;
      return fd;
    }
    std::this_thread::sleep_for(kStep);
  }
}

// A failed open: one that a lease still refused after the wait is work
// for a later run (kBusy).
Status OpenFailed(const char* action, const std::string& path, int error) {
  if (error == EWOULDBLOCK) {
    return Status::Error(action, path, "another program still holds a lease on it",
                         Status::Code::kBusy);
  }
  return OsError(action, path, error);
}

void Describe(const struct stat& st, FileInfo* info) {
  if (S_ISREG(st.st_mode)) {
    info->kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = FileKind::kFolder;
  } else {
    info->kind = FileKind::kOther;
  }
  info->owned_by_me = st.st_uid == geteuid();
  info->read_only = (st.st_mode & 0222) == 0;
  info->size = static_cast<uint64_t>(st.st_size);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  // Counted in unsigned arithmetic: a time past 2262 (or before 1678),
  // which anyone may give a file, wraps instead of overflowing. The time
  // is only ever compared with itself.
  info->modified_ns = static_cast<int64_t>(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                           static_cast<uint64_t>(st.st_mtim.tv_nsec));
  info->links = static_cast<uint64_t>(st.st_nlink);
  info->mode = static_cast<uint32_t>(st.st_mode);
  info->owner = st.st_uid;
  info->group = st.st_gid;
}

// Runs `create(dir, leaf)`, an openat() or mkdirat() that makes the name
// `leaf` in the folder open as `dir`, for the last part of `path`. When
// the process is root and the folder belongs to another user, it runs with
// the file-system ids of the folder's owner and group: what it makes is
// theirs from the start, and the folder's owner may use it even after a
// kill right after the call. The folder is opened first, as root, so that
// only its own permissions count; a folder its owner may not write to gets
// the name made as root's, as everywhere else. Only the calling thread's
// ids change, and they are back before this returns. Returns what `create`
// returned, with its errno.
template <typename Create>
int CreateAsFolderOwner(const std::string& path, Create create) {
  const std::string parent = ParentOf(path).empty() ? "/" : ParentOf(path);
  const std::string leaf = path.substr(path.rfind('/') + 1);
  const int dir = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat folder;
  int result = -1;
  if (fstat(dir, &folder) != 0) {
    // errno tells why.
  } else if (geteuid() != 0 || folder.st_uid == 0) {
    result = create(dir, leaf.c_str());
  } else {
    // setfsuid and setfsgid return the previous ids, never an error; a
    // failed change leaves root's, which is how the file was made before.
    const int old_gid = setfsgid(folder.st_gid);
    const int old_uid = setfsuid(folder.st_uid);
    result = create(dir, leaf.c_str());
    const int error = errno;
    setfsuid(static_cast<uid_t>(old_uid));
    setfsgid(static_cast<gid_t>(old_gid));
    errno = error;
    if (result < 0 && errno == EACCES) result = create(dir, leaf.c_str());
  }
  const int error = errno;
  // Opened as a path only: nothing to flush or lose.
  close(dir);
  errno = error;
  return result;
}

// Calls `lookup` (a getpwuid_r or getgrgid_r) with a buffer that grows
// until the entry fits; false when there is no such entry or it cannot be
// read.
template <typename Lookup>
bool LookUpAccount(Lookup lookup) {
  std::vector<char> buffer(1024);
  for (;;) {
    bool found = false;
    const int error = lookup(buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found;
  }
}

// Whether the group `gid` is the account `uid`'s own (WhoElseMayReplaceFiles).
bool IsOwnGroupOf(uid_t uid, gid_t gid) {
  struct passwd account;
  std::string name;
  gid_t primary = 0;
  if (!LookUpAccount([&](char* buffer, size_t size, bool* found) {
        struct passwd* result = nullptr;
        const int error = getpwuid_r(uid, &account, buffer, size, &result);
        *found = result != nullptr;
        if (*found) {
          name = account.pw_name;
          primary = account.pw_gid;
        }
        return error;
      })) {
    return false;
  }
  bool own = false;
  struct group entry;
  if (!LookUpAccount([&](char* buffer, size_t size, bool* found) {
        struct group* result = nullptr;
        const int error = getgrgid_r(gid, &entry, buffer, size, &result);
        *found = result != nullptr;
        if (*found) {
          own = name == entry.gr_name;
          for (char** member = entry.gr_mem; own && *member != nullptr; ++member) {
            own = name == *member;
          }
        }
        return error;
      })) {
    return false;
  }
  return own && primary == gid;
}

// What a folder's POSIX access list says of who may write there
// (WhoElseMayReplaceFiles), with each entry's write already limited by
// the list's mask, as the kernel limits it.
struct AccessListWriters {
  bool present = false;             // false: the mode bits say it all
  bool owning_group = false;        // the owning group's own entry
  std::vector<uid_t> users;         // named users
  std::vector<gid_t> groups;        // named groups
};

// Reads the access list of `folder` from the attribute that the kernel
// gives it in, system.posix_acl_access: a little-endian 32-bit version (2),
// then 8-byte entries of a 16-bit tag, 16-bit permissions and a 32-bit id
// (<linux/posix_acl_xattr.h>). No attribute, or a file system that keeps
// none, is no list. This is the list of local file systems, of FUSE ones
// that pass it on and of NFSv3 shares that serve it; an NFSv4 or SMB
// share's own lists (system.nfs4_acl, the server's Windows rights) are
// not POSIX ones and are not read, and there the mode bits that the client
// shows are all that is seen.
Status ReadAccessList(const std::string& folder, AccessListWriters* writers) {
  constexpr char kAttribute[] = "system.posix_acl_access";
  std::vector<unsigned char> bytes;
  for (;;) {
    // The size first; a list that grew before the read is asked for again.
    ssize_t size = getxattr(folder.c_str(), kAttribute, nullptr, 0);
    if (size >= 0) {
      bytes.resize(static_cast<size_t>(size));
      size = getxattr(folder.c_str(), kAttribute, bytes.data(), bytes.size());
    }
    if (size >= 0) {
      bytes.resize(static_cast<size_t>(size));
      break;
    }
    const int error = errno;
    if (error == ERANGE) continue;
    // ENOTSUP is EOPNOTSUPP on Linux.
    if (error == ENODATA || error == ENOTSUP) return Status();
    return OsError("cannot read the access list of", folder, error);
  }
  auto number = [&](size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
    return value;
  };
  constexpr size_t kHeader = 4, kEntry = 8;
  if (bytes.size() < kHeader || (bytes.size() - kHeader) % kEntry != 0 || number(0, 4) != 2) {
    return Status::Error("cannot read the access list of", folder,
                         "it is not in the form the kernel gives");
  }
  constexpr uint32_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10;
  constexpr uint32_t kWrite = 0x02;
  // Without named entries a list need have no mask, and nothing limits
  // the owning group's entry.
  uint32_t mask = kWrite;
  for (size_t at = kHeader; at < bytes.size(); at += kEntry) {
    if (number(at, 2) == kMask) mask = number(at + 2, 2);
  }
  writers->present = true;
  for (size_t at = kHeader; at < bytes.size(); at += kEntry) {
    const uint32_t tag = number(at, 2);
    if ((number(at + 2, 2) & mask & kWrite) == 0) continue;
    const uint32_t id = number(at + 4, 4);
    if (tag == kGroupObj) writers->owning_group = true;
    if (tag == kUser) writers->users.push_back(static_cast<uid_t>(id));
    if (tag == kGroup) writers->groups.push_back(static_cast<gid_t>(id));
  }
  return Status();
}

// Whether the account `uid` is trusted with the programs' records in
// `folder` (Platform::IsTrustedOwner), and its name for messages.
Status OwnerTrusted(uid_t uid, const std::string& folder, bool* trusted, std::string* owner) {
  struct stat dir;
  const std::string name = folder.empty() ? "/" : folder;
  if (stat(name.c_str(), &dir) != 0) return OsError("cannot look at", name, errno);
  *trusted = uid == geteuid() || uid == 0 || uid == dir.st_uid;
  *owner = "uid " + std::to_string(uid);
  return Status();
}

// Closes descriptors of files only read from on a thread of its own,
// started with the first; the last ones are closed before it goes.
class BackgroundCloser {
 public:
  BackgroundCloser() = default;
  BackgroundCloser(const BackgroundCloser&) = delete;
  BackgroundCloser& operator=(const BackgroundCloser&) = delete;
  ~BackgroundCloser() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Close(int fd) {
    try {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      waiting_.push_back(fd);
    } catch (...) {
      // No thread (std::system_error) or no memory for the queue: this
      // one waits for the close after all.
      CloseNow(fd);
      return;
    }
    wake_.notify_one();
  }

 private:
  static void CloseNow(int fd) {
    // The file was only read from: a failed close loses nothing (and after
    // EINTR the descriptor is closed all the same on Linux).
    (void)close(fd);
  }

  void Loop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, and all closed
      const int fd = waiting_.back();
      waiting_.pop_back();
      hold.unlock();
      CloseNow(fd);
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

class Linux : public Platform {
 public:
  void PrepareProcess() override {
    // A file-size limit then fails the write with EFBIG, and a pipe whose
    // reader has gone with EPIPE: a failure's line on such a stderr is
    // lost there only, as the system log still takes it. A broken write
    // lease is told by SIGIO, whose default would end the process; the
    // lease is checked explicitly instead (see LeaseForWriting's caller).
    // Mellick starts with the three ignored, as exec keeps them, and
    // ignores them itself anyway. SIGCHLD goes back to its default: left
    // ignored by whatever started this process, as exec keeps it, it
    // would have the kernel reap Mellick as it ends, and RunProgram's
    // wait find no child (ECHILD) on every run. signal() fails only for
    // an invalid signal number.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGIO, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    // Threads started from now on (the pools' workers) get stacks of
    // 256 KiB instead of the main thread's size (8 MiB as a rule): their
    // jobs need a few KiB, and under an address-space limit (ulimit -v,
    // LimitAS=) every stack counts in full from its start, and stays
    // counted after its thread ends, kept for the next one. A refusal (no
    // memory for the attributes) keeps the default, which costs address
    // space only.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      if (pthread_attr_setstacksize(&attributes, size_t{256} << 10) == 0) {
        pthread_setattr_default_np(&attributes);
      }
      pthread_attr_destroy(&attributes);
    }
  }

  Status ProgramDirectory(std::string* dir) override {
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

  int32_t TickCount() override {
    struct timespec now;
    // CLOCK_BOOTTIME exists on every kernel this runs on; the call cannot
    // fail with a valid clock and a valid pointer.
    clock_gettime(CLOCK_BOOTTIME, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
  }

  std::string LocalDate() override {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return "00-00-0000";
    char text[16];
    strftime(text, sizeof text, "%m-%d-%Y", &local);
    return text;
  }

  std::chrono::nanoseconds SteadyTime() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  Status Stat(const std::string& path, FileInfo* info) override {
    *info = FileInfo();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Status();
      return OsError("cannot look at", path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      info->link = true;
      info->link_owned_by_me_or_root = st.st_uid == geteuid() || st.st_uid == 0;
      if (stat(path.c_str(), &st) != 0) {
        // A link to nothing: the name it points to is absent.
        if (errno == ENOENT || errno == ENOTDIR) return Status();
        return OsError("cannot look at", path, errno);
      }
    } else {
      info->link_owned_by_me_or_root = true;
    }
    Describe(st, info);
    if (!info->link) info->link_owned_by_me_or_root = true;
    return Status();
  }

  Status ResolveLinks(const std::string& path, std::string* target) override {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
      return OsError("cannot resolve", path, errno);
    }
    *target = resolved;
    return Status();
  }

  Status OpenForReading(const std::string& path, bool follow, Handle* file) override {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = OpenOnceLeaseIsGiven([&] { return open(path.c_str(), flags); });
    if (fd < 0) return OpenFailed("cannot open", path, errno);
    *file = fd;
    return Status();
  }

  Status OpenForReadingAndFlushing(const std::string& path, bool follow,
                                   Handle* file) override {
    // fsync works on a descriptor open for reading.
    return OpenForReading(path, follow, file);
  }

  Status OpenForAppending(const std::string& path, bool follow, Handle* file) override {
    // Open for reading too, though nothing is ever read through it: some
    // FUSE clients (smbnetfs) refuse O_WRONLY | O_APPEND with EIO. A file
    // its user may write but not read gets a handle for writing only. Every
    // caller checks by identity that it opened the regular file it looked
    // at, so a pipe put in its place (which O_RDWR would open) is refused
    // before anything is written.
    const int flags = O_APPEND | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = OpenOnceLeaseIsGiven([&] {
      const int opened = open(path.c_str(), O_RDWR | flags);
      return opened < 0 && errno == EACCES ? open(path.c_str(), O_WRONLY | flags) : opened;
    });
    if (fd < 0) return OpenFailed("cannot open for appending", path, errno);
    *file = fd;
    return Status();
  }

  Status CreateExclusive(const std::string& path, bool shared, Handle* file) override {
    const int fd = CreateAsFolderOwner(path, [&](int dir, const char* leaf) {
      return openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    shared ? 0666 : 0600);
    });
    if (fd < 0) return OsError("cannot create", path, errno);
    *file = fd;
    return Status();
  }

  Status StatHandle(Handle file, FileInfo* info) override {
    *info = FileInfo();
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return OsError("cannot look at", NameOf(file), errno);
    Describe(st, info);
    return Status();
  }

  Status ReadAt(Handle file, uint64_t offset, char* buffer, size_t size,
                size_t* got) override {
    for (;;) {
      ssize_t n = pread(Fd(file), buffer, size, static_cast<off_t>(offset));
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Status();
      }
      if (errno != EINTR) return OsError("cannot read", NameOf(file), errno);
    }
  }

  Status Write(Handle file, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = write(Fd(file), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("cannot write", NameOf(file), errno);
      }
      if (n == 0) return NothingWritten(file);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

  Status WriteUncached(Handle file, std::string_view data) override {
    // O_DIRECT takes buffers, lengths and file offsets that are multiples
    // of the disk's block: the bytes go through an aligned buffer, and
    // those before the first aligned offset and after the last go as Write
    // sends them. Below a megabyte that costs more calls than it saves.
    constexpr size_t kAlign = 4096;
    constexpr size_t kChunk = size_t{256} << 10;
    if (data.size() < 4 * kChunk) return Write(file, data);
    const int fd = Fd(file);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const int flags = fcntl(fd, F_GETFL);
    // Where either cannot be known, the usual writes report what fails.
    if (at < 0 || flags < 0) return Write(file, data);
    const size_t lead = (kAlign - static_cast<size_t>(at) % kAlign) % kAlign;
    RETURN_IF_ERROR(Write(file, data.substr(0, lead)));
    data.remove_prefix(lead);
    void* buffer = nullptr;
    // Without memory for the buffer the usual writes need none.
    if (posix_memalign(&buffer, kAlign, kChunk) != 0) return Write(file, data);
    // A file system without direct writes refuses the flag.
    const bool direct = fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    Status status;
    while (direct && data.size() >= kAlign) {
      const size_t n = std::min(kChunk, data.size() / kAlign * kAlign);
      std::memcpy(buffer, data.data(), n);
      const ssize_t written = write(fd, buffer, n);
      if (written < 0 && errno == EINTR) continue;
      // One that takes the flag but not the write (some network and FUSE
      // file systems) gets the rest as Write sends it; a failed write
      // moved nothing.
      if (written < 0 && errno == EINVAL) break;
      if (written < 0) {
        status = OsError("cannot write", NameOf(file), errno);
        break;
      }
      if (written == 0) {
        status = NothingWritten(file);
        break;
      }
      data.remove_prefix(static_cast<size_t>(written));
      // After a short write the position is no longer aligned.
      if (static_cast<size_t>(written) % kAlign != 0) break;
    }
    free(buffer);
    if (direct && fcntl(fd, F_SETFL, flags) != 0 && status.ok()) {
      // The file would refuse the usual writes that follow.
      status = OsError("cannot write", NameOf(file), errno);
    }
    RETURN_IF_ERROR(status);
    return Write(file, data);
  }

  Status StartWriteback(Handle file, uint64_t offset, uint64_t length) override {
    if (sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE) == 0) {
      return Status();
    }
    // A file system without the request (or a kernel without the call)
    // leaves all the work to the flush, which reports its errors itself.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) {
      return Status();
    }
    return OsError("cannot write", NameOf(file), errno);
  }

  Status Truncate(Handle file, uint64_t length) override {
    if (ftruncate(Fd(file), static_cast<off_t>(length)) != 0) {
      return OsError("cannot truncate", NameOf(file), errno);
    }
    return Status();
  }

  Status Sync(Handle file) override {
    if (fsync(Fd(file)) != 0) return OsError("cannot flush", NameOf(file), errno);
    return Status();
  }

  Status CopyAttributes(Handle file, const FileInfo& like) override {
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return OsError("cannot look at", NameOf(file), errno);
    // Owner and group first: changing them may clear the set-id bits,
    // which the mode below puts back.
    if ((st.st_uid != like.owner || st.st_gid != like.group)) {
      // Only the administrator may give a file away; anyone else keeps it
      // as their own, which is what the file was anyway when they wrote it.
      if (fchown(Fd(file), like.owner, like.group) != 0) {
        if (errno != EPERM) return OsError("cannot give its owner to", NameOf(file), errno);
        // The owner may still hand the file to one of their own groups.
        if (st.st_gid != like.group && fchown(Fd(file), static_cast<uid_t>(-1), like.group) != 0 &&
            errno != EPERM) {
          return OsError("cannot give its group to", NameOf(file), errno);
        }
      }
    }
    if (fchmod(Fd(file), like.mode & 07777) != 0) {
      const int error = errno;
      // A file system that keeps no permission bits refuses to change them:
      // FUSE ones without the call answer ENOSYS, others EOPNOTSUPP, and a
      // SMB share without Unix extensions EPERM, which otherwise means a
      // file of another account's (or a file made immutable, which a file
      // just made is not).
      if (error == ENOSYS || error == EOPNOTSUPP ||
          (error == EPERM && (st.st_uid == geteuid() || geteuid() == 0))) {
        return Status::Error("cannot set the permissions of", NameOf(file), strerror(error),
                             Status::Code::kNotSupported);
      }
      return OsError("cannot set the permissions of", NameOf(file), error);
    }
    return Status();
  }

  Status Close(Handle file) override {
    // After EINTR the descriptor is closed all the same on Linux.
    if (close(Fd(file)) != 0 && errno != EINTR) {
      return OsError("cannot close", NameOf(file), errno);
    }
    return Status();
  }

  void CloseWithoutWaiting(Handle file) override { closer_.Close(Fd(file)); }

  Status LeaseForWriting(Handle file) override {
    if (fcntl(Fd(file), F_SETLEASE, F_WRLCK) == 0) return Status();
    const int error = errno;
    if (error == EAGAIN || error == EBUSY) {
      return Status::Error("cannot take", NameOf(file), "it is still open in another program",
                           Status::Code::kBusy);
    }
    // Not our file and no CAP_LEASE (EACCES), or a file system without
    // leases (EINVAL on NFS, SMB and FUSE): there is no lease to be had.
    return Status::Error("cannot lease", NameOf(file), strerror(error),
                         Status::Code::kNotSupported);
  }

  Status MayReplaceWhileOpen(Handle file, bool* may) override { return IsOnLocalDisk(file, may); }

  Status IsOnLocalDisk(Handle file, bool* local) override {
    struct statfs fs;
    if (fstatfs(Fd(file), &fs) != 0) {
      return OsError("cannot look at the file system of", NameOf(file), errno);
    }
    // The file systems of this machine's own disks and memory, whose every
    // opener goes through this kernel. FUSE (0x65735546) is left out even
    // for local disks (ntfs-3g, exfat-fuse): its type does not tell them
    // from sshfs, and so are NFS, SMB, 9p and every type not known here.
    constexpr uint32_t kLocal[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0xF2F52010,  // f2fs
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
        0x794C7630,  // overlayfs (containers), over local layers
        0x2FC12FC1,  // zfs
        0xCA451A4E,  // bcachefs
        0x3153464A,  // jfs
        0x52654973,  // reiserfs
        0x4D44,      // vfat, msdos: the kernel's own FAT
        0x2011BAB0,  // exfat, the kernel's own
        0x7366746E,  // ntfs3, the kernel's own
        0x5346544E,  // ntfs, the kernel's older driver
    };
    const uint32_t type = static_cast<uint32_t>(fs.f_type);
    *local = false;
    for (uint32_t known : kLocal) *local = *local || type == known;
    return Status();
  }

  Status LeaseStillHeld(Handle file, bool* held) override {
    const int lease = fcntl(Fd(file), F_GETLEASE);
    if (lease < 0) return OsError("cannot look at the lease of", NameOf(file), errno);
    // While a break is pending the answer is already the type the lease
    // is being broken to.
    *held = lease == F_WRLCK;
    return Status();
  }

  Status EndLease(Handle file) override {
    if (fcntl(Fd(file), F_SETLEASE, F_UNLCK) != 0) {
      return OsError("cannot give up the lease of", NameOf(file), errno);
    }
    return Status();
  }

  Status CreateFolder(const std::string& path) override {
    if (CreateAsFolderOwner(path, [](int dir, const char* leaf) {
          return mkdirat(dir, leaf, 0777);
        }) != 0) {
      return OsError("cannot create the folder", path, errno);
    }
    return Status();
  }

  Status CopyFolderAttributes(const std::string& path, const FileInfo& like) override {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OsError("cannot open the folder", path, errno);
    Status status = CopyAttributes(fd, like);
    // Only read from: a failed close can hide nothing.
    close(fd);
    if (!status.ok()) return Status::Error(status.action(), path, status.reason(), status.code());
    return status;
  }

  Status SyncFolder(const std::string& path) override {
    const std::string folder = path.empty() ? "/" : path;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OsError("cannot open the folder", folder, errno);
    Status status;
    if (fsync(fd) != 0) status = OsError("cannot flush the folder", folder, errno);
    // Only read from: a failed close can hide nothing.
    close(fd);
    return status;
  }

  Status Rename(const std::string& from, const std::string& to, bool replace) override {
    if (replace) {
      if (rename(from.c_str(), to.c_str()) != 0) return OsError("cannot rename", from, errno);
      return Status();
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      // A file system that cannot rename without replacing (NFS, SMB and
      // most FUSE file systems answer EINVAL): the caller chooses another
      // way.
      if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        return Status::Error("cannot rename", from,
                             "the file system cannot rename without replacing",
                             Status::Code::kNotSupported);
      }
      return OsError("cannot rename", from, error);
    }
    return Status();
  }

  Status Link(const std::string& from, const std::string& to) override {
    if (link(from.c_str(), to.c_str()) != 0) {
      const int error = errno;
      // No hard links on this file system (EPERM on FAT, EOPNOTSUPP on
      // some SMB shares), or none for this file (EPERM under the kernel's
      // protected_hardlinks for another user's file).
      if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK) {
        return Status::Error("cannot link", from, strerror(error), Status::Code::kNotSupported);
      }
      return OsError("cannot link", from, error);
    }
    return Status();
  }

  Status Remove(const std::string& path) override {
    if (unlink(path.c_str()) != 0) {
      const int error = errno;
      if (error == EBUSY) {
        return Status::Error("cannot delete", path, strerror(error), Status::Code::kBusy);
      }
      return OsError("cannot delete", path, error);
    }
    return Status();
  }

  Status MayRemove(const std::string& path, bool* allowed) override {
    const std::string folder = ParentOf(path).empty() ? "/" : ParentOf(path);
    // Write and search access to the folder, for the effective user.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      if (errno != EACCES && errno != EROFS && errno != EPERM) {
        return OsError("cannot look at", folder, errno);
      }
      *allowed = false;
      return Status();
    }
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0) return OsError("cannot look at", folder, errno);
    struct stat file;
    if (lstat(path.c_str(), &file) != 0) return OsError("cannot look at", path, errno);
    // In a sticky folder only the file's owner, the folder's owner and the
    // administrator may remove a name.
    const uid_t me = geteuid();
    *allowed = (dir.st_mode & S_ISVTX) == 0 || me == 0 || me == file.st_uid ||
               me == dir.st_uid;
    return Status();
  }

  Status IsTrustedOwner(Handle file, const std::string& folder, bool* trusted,
                        std::string* owner) override {
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return OsError("cannot look at", NameOf(file), errno);
    return OwnerTrusted(st.st_uid, folder, trusted, owner);
  }

  Status IsTrustedFolderOwner(const std::string& path, bool* trusted,
                              std::string* owner) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return OsError("cannot look at", path, errno);
    return OwnerTrusted(st.st_uid, ParentOf(path), trusted, owner);
  }

  bool RunsAsRoot() override { return geteuid() == 0; }

  Status WhoElseMayReplaceFiles(const std::string& dir, bool* group, bool* others,
                                std::vector<std::string>* listed) override {
    const std::string folder = dir.empty() ? "/" : dir;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return OsError("cannot look at", folder, errno);
    // Read by name after the mode: only the owner and root may change
    // either, so the two agree for as long as this answer matters.
    AccessListWriters writers;
    RETURN_IF_ERROR(ReadAccessList(folder, &writers));
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    listed->clear();
    *others = !sticky && (st.st_mode & S_IWOTH) != 0;
    const bool group_writes =
        writers.present ? writers.owning_group : (st.st_mode & S_IWGRP) != 0;
    *group = !sticky && group_writes && !IsOwnGroupOf(st.st_uid, st.st_gid);
    if (sticky) return Status();
    // An entry for the owner is never consulted for them (their own part
    // is), and root needs none.
    for (const uid_t user : writers.users) {
      if (user != st.st_uid && user != 0) listed->push_back("uid " + std::to_string(user));
    }
    for (const gid_t named : writers.groups) {
      if (!IsOwnGroupOf(st.st_uid, named)) listed->push_back("gid " + std::to_string(named));
    }
    return Status();
  }

  Status LockFolder(const std::string& dir, std::chrono::milliseconds wait,
                    Handle* lock) override {
    const std::string folder = dir.empty() ? "/" : dir;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OsError("cannot open the folder", folder, errno);
    // flock() on the folder itself: released by the kernel when the
    // process dies, and no lock file to leave behind. NFS and SMB clients
    // send locks to the server only for files (NFS turns flock into a
    // byte-range lock, which for an exclusive lock needs the file open for
    // writing), so on a share the lock holds among this machine's
    // processes alone, as it does on FUSE file systems that keep locks
    // in the kernel.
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
        // As for a list its writer still holds: nothing was touched, and
        // a later run does the work.
        return Status::Error("gave up waiting for another run to finish in", folder,
                             "the folder is still locked", Status::Code::kBusy);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *lock = fd;
    return Status();
  }

  void UnlockFolder(Handle lock) override {
    // Closing the folder lets go of the lock; nothing was written.
    close(Fd(lock));
  }

  void Sleep(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

  Status OpenProgram(const std::string& path, bool follow, Handle* program) override {
    // O_PATH: no reading, so no wait for a pipe's writer or for a lease,
    // and nothing a device does when opened; fstat and execveat work on it.
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return NotStarted(path, errno);
    // With O_NOFOLLOW, O_PATH opens a link itself rather than failing.
    struct stat st;
    const int error = fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : 0;
    if (error != 0) {
      close(fd);  // nothing was done through it
      return NotStarted(path, error);
    }
    *program = fd;
    return Status();
  }

  Status RunProgram(Handle program, const std::string& path, int* exit_status) override {
    // The child tells why it could not start the program through this
    // pipe, which the start closes (close-on-exec). It is read once the
    // child has ended, so the read never waits: empty, the program ran.
    int report[2];
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return NotStarted(path, errno);
    std::string name = path;
    char* argv[] = {&name[0], nullptr};
    const int fd = Fd(program);
    // fork, not posix_spawn, which starts programs by name only. The child
    // makes only calls that are safe in a child of a process with threads.
    // Every file this process opens is close-on-exec, so the child starts
    // with the standard streams only.
    const pid_t pid = fork();
    if (pid == 0) {
      // The program does not depend on its working folder: should "/" be
      // refused, it works in ours.
      if (chdir("/") != 0) errno = 0;
      fexecve(fd, argv, environ);
      if (errno == ENOENT && fcntl(fd, F_SETFD, 0) == 0) {
        // A script: its interpreter is to read it as /dev/fd/N, which a
        // descriptor closed at the start would leave empty, so this one is
        // left open for it. (A missing interpreter fails again, as ENOENT.)
        fexecve(fd, argv, environ);
      }
      const int error = errno;
      // The four bytes fit in the empty pipe; were they lost, the parent
      // would tell the exit status 127 as the program's, still a failure.
      const ssize_t written = write(report[1], &error, sizeof error);
      (void)written;
      _exit(127);
    }
    const int fork_error = errno;
    int status = 0;
    int wait_error = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        wait_error = errno;
        break;
      }
    }
    int error = 0;
    ssize_t got = -1;
    while (pid > 0 && wait_error == 0 &&
           (got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    const int read_error = got < 0 ? errno : 0;
    // Only this process's pipe: closing it can lose nothing.
    close(report[0]);
    close(report[1]);
    if (pid < 0) return NotStarted(path, fork_error);
    if (wait_error != 0) return OsError("cannot wait for", path, wait_error);
    if (got < 0 && read_error != EAGAIN) return OsError("cannot start", path, read_error);
    if (got > 0) return NotStarted(path, got == sizeof error ? error : EIO);
    if (!WIFEXITED(status)) {
      return Status::Error("the program", path,
                           std::string("was ended by signal ") +
                               std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    *exit_status = WEXITSTATUS(status);
    return Status();
  }

  void ReportRun(const char* program, const std::string& line) override {
    ReportRunLine(program, line);
  }

 private:
  BackgroundCloser closer_;
};

}  // namespace

const char kDeduplicatorFile[] = "Mellick";

Platform& OperatingSystem() {
  static Linux os;
  return os;
}

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

void GiveBackPages(void* begin, size_t size) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;  // no page size: the pages go with their buffer
  const uintptr_t page = static_cast<uintptr_t>(page_size);
  const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t end = (start + size) / page * page;
  if (first >= end) return;
  // A refusal leaves the pages to be freed with their buffer, which its
  // caller does next: nothing is lost and nothing goes unreported.
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

bool RandomBytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Not waiting: a run at boot before the pool is seeded takes its
    // caller's fallback rather than hanging.
    const ssize_t got = getrandom(bytes, size, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

}  // namespace platform
