// The operating system, as both programs see it.
//
// Every file, folder, clock and process service the programs use goes
// through the Platform interface. It offers thin primitives only (open,
// write, sync, truncate, rename, remove, stat, lock, start a program), each
// one system call or close to it, and each reporting its failure as a
// Status that names the file and the operating system's error. What makes
// a sequence of them safe (undo records, temporary files, the order of the
// flushes) is written once, above this interface, in common/durable/durable_file.h
// and common/durable/run_journal.h.
//
// Each platform has one source file that implements it (platform_linux.cc,
// platform_windows.cc), chosen by the build; no other file looks at the
// platform. Tests put a Platform of their own in its place, one that fails
// or loses power at a chosen call.
#ifndef COMMON_OS_PLATFORM_H_
#define COMMON_OS_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"

namespace platform {

// An open file or a held lock, as the Platform that made it knows it.
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

enum class FileKind { kAbsent, kRegular, kFolder, kOther };

// What Stat says about a name.
struct FileInfo {
  FileKind kind = FileKind::kAbsent;
  // The name itself is a symbolic link (the rest describes its target).
  bool link = false;
  // When `link`: the link itself belongs to the running user or to the
  // administrator (root), so that where it points was chosen by one of
  // them; always true for a name that is no link, and where files have no
  // owners.
  bool link_owned_by_me_or_root = true;
  // The file belongs to the running user (always true on Windows).
  bool owned_by_me = true;
  // Windows' hidden or system attribute: such files count as absent.
  bool hidden = false;
  // No write permission for anyone (POSIX mode bits, Windows' read-only
  // attribute).
  bool read_only = false;
  uint64_t size = 0;
  uint64_t device = 0;  // with `inode`: the file's identity
  uint64_t inode = 0;
  int64_t modified_ns = 0;
  uint64_t links = 1;  // number of names the file has
  // POSIX permission bits, owner and group. On Windows `mode` holds the
  // file's attributes (FILE_ATTRIBUTE_*), and there is no owner or group.
  // (Platform::IsTrustedOwner looks at the owners there.)
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

// True for a regular file that is not hidden: the only kind of file the
// programs read as a list.
inline bool IsVisibleRegularFile(const FileInfo& info) {
  return info.kind == FileKind::kRegular && !info.hidden;
}

// The same file: the same device and inode.
inline bool IsSameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// The same file with the same size and modification time: as far as the
// system tells, nobody wrote to it between the two looks.
inline bool IsUnchanged(const FileInfo& now, const FileInfo& then) {
  return IsSameFile(now, then) && now.size == then.size &&
         now.modified_ns == then.modified_ns;
}

class Platform {
 public:
  virtual ~Platform() = default;

  // Once at start-up: a write refused by a file-size limit, or one to a
  // pipe whose reader has gone (a stderr closed at its other end), must
  // come back as an error from the write, not end the process, and a
  // program started by RunProgram must stay to be waited for even when
  // this process was started with SIGCHLD ignored (POSIX); no error
  // dialog may wait for a user (Windows), and threads started
  // afterwards take stacks of a size that suits the pools' jobs (256 KiB
  // on Linux), not the main thread's, so that they cost little address
  // space.
  virtual void PrepareProcess() = 0;

  // The folder that holds the running program's file, without a trailing
  // separator (the root folder reads as "" on POSIX; a drive's root folder
  // on Windows keeps it, "C:\").
  virtual Status ProgramDirectory(std::string* dir) = 0;

  // Milliseconds since the system started, taken as 32 bits and read as a
  // signed integer: after about 24.8 days it is negative.
  virtual int32_t TickCount() = 0;

  // The current local date as "MM-DD-YYYY".
  virtual std::string LocalDate() = 0;

  // A clock that only goes forward, unlike the time of day, for telling
  // how long a run took: the time since a fixed moment of the system's.
  virtual std::chrono::nanoseconds SteadyTime() = 0;

  // Describes `path`, following links (`info->link` tells whether the name
  // itself is one). A name that is not there (nor its folder) is ok, with
  // kind kAbsent; any other failure (no permission, a loop of links, an
  // I/O error) is an error.
  virtual Status Stat(const std::string& path, FileInfo* info) = 0;

  // The file a path finally names, all links resolved. (On Windows a path
  // whose last name is no link comes back as it is: a link among the
  // folders on the way leads to the same folder either way.)
  // REQUIRES: `path` exists.
  virtual Status ResolveLinks(const std::string& path, std::string* target) = 0;

  // Opens an existing file for reading, without blocking on a pipe and
  // without following a link unless `follow`. On Windows other readers may
  // share the file but writers may not, so a list still held open by its
  // writer is refused. On Linux a lease that another program holds on the
  // file (Samba's, for a client that has it open) is waited for while its
  // holder gives it up, a few seconds at most in all for the process's
  // opens; kBusy when it does not.
  virtual Status OpenForReading(const std::string& path, bool follow,
                                Handle* file) = 0;

  // OpenForReading, with the right to Sync the file: on Windows the handle
  // also asks for write access, which FlushFileBuffers needs. Nothing is
  // ever written through it. A file that another program holds open for
  // writing (or for reading without letting others write) is refused with
  // kBusy there; a file that may not be opened for writing (read-only)
  // gets a plain reading handle, whose Sync does nothing.
  virtual Status OpenForReadingAndFlushing(const std::string& path, bool follow,
                                           Handle* file) = 0;

  // Opens an existing file for writing at its end: every write goes after
  // whatever the file holds at that moment. Never blocks on a pipe, and
  // does not follow a link unless `follow`. The handle may allow reading
  // as well (POSIX, where the user may read the file), but nothing is ever
  // read through it. Another program's lease: as for OpenForReading.
  virtual Status OpenForAppending(const std::string& path, bool follow, Handle* file) = 0;

  // Creates the new file `path` for writing, failing with kExists when the
  // name is taken (also by a link, which is never followed). `shared`:
  // readable and writable as the user's files usually are (category files,
  // archive copies); otherwise for the running user only (records,
  // temporary files). The administrator (root), creating a file in a
  // folder of another user's, creates it as that user's (owner and group
  // those of the folder, as that user may), so that the folder's owner can
  // use it afterwards, even after a kill at any moment (POSIX; on Windows a
  // new file takes its folder's permissions anyway).
  virtual Status CreateExclusive(const std::string& path, bool shared,
                                 Handle* file) = 0;

  // Describes the open file.
  virtual Status StatHandle(Handle file, FileInfo* info) = 0;

  // Reads up to `size` bytes at `offset`, without moving the file's
  // position; `*got` 0 at its end. Several threads may read one file so.
  virtual Status ReadAt(Handle file, uint64_t offset, char* buffer, size_t size,
                        size_t* got) = 0;

  // Writes all of `data` at the file's position (its end, when opened for
  // appending), resuming after short writes. A write that takes none of
  // the bytes fails.
  virtual Status Write(Handle file, std::string_view data) = 0;

  // Writes all of `data` at the file's position as Write does, but where
  // the file system can, straight to the disk without keeping the bytes in
  // memory: for megabytes that are written once and read back only by a
  // recovery (the old end a tail record keeps), for which Write would first
  // have to find as much free memory, and would push pages that are still
  // wanted out of it. The bytes are durable after Sync, as with Write, and
  // later writes to the file are the usual ones. Where the file system
  // cannot (and on Windows), it is Write.
  virtual Status WriteUncached(Handle file, std::string_view data) { return Write(file, data); }

  // Asks the system to start writing bytes [offset, offset + length) of the
  // file to the disk, without waiting for them, so that a later Sync finds
  // little left to do. A hint only: it makes nothing durable, and where the
  // system has no such request (Windows, some file systems) it does
  // nothing and succeeds. Fails when the system reports an error (an I/O
  // error met by earlier writeback, a full disk).
  virtual Status StartWriteback(Handle file, uint64_t offset, uint64_t length) = 0;

  // Cuts the file to `length` bytes.
  virtual Status Truncate(Handle file, uint64_t length) = 0;

  // Flushes the file's data and size to the disk.
  virtual Status Sync(Handle file) = 0;

  // Gives the open file the permission bits, owner and group (on Windows
  // the attributes) that `like` describes, as far as the running user may.
  // kNotSupported where the file system keeps no permission bits (FAT
  // through FUSE, an SMB share without Unix extensions): the file then has
  // what the file system gives every file.
  virtual Status CopyAttributes(Handle file, const FileInfo& like) = 0;

  // Closes the file. Its handle is gone afterwards even when this fails.
  virtual Status Close(Handle file) = 0;

  // Closes a file that was only read from, without waiting for the close
  // to end where it may take long: the last close of a file that was
  // replaced meanwhile gives back its disk space, which some file systems
  // do while the closing program waits (about 30 ms for a list of 60 MB on
  // ext4 mounted with "discard"). Nothing was written through the handle,
  // so a close that fails can lose nothing, and is not reported. The
  // handle is gone afterwards; closes still going on end before the
  // program does.
  virtual void CloseWithoutWaiting(Handle file) = 0;

  // Takes a write lease on a file open for reading: granted only while no
  // other process has it open, and while held, another process that opens
  // it waits until the lease is given up (EndLease, or closing the file).
  // kBusy while another process has the file open. kNotSupported when the
  // system offers no such lease for this file (another owner, a network or
  // FUSE file system). On Windows it is granted at once: the sharing mode
  // of the open file already keeps every writer out while it is open.
  virtual Status LeaseForWriting(Handle file) = 0;

  // Whether the open file lies on a file system whose leases (and sharing
  // modes) see every program that may write to it: one of this machine's
  // own disks or its memory, known by its type. False on network and FUSE
  // file systems, whose server may have writers that nothing here sees
  // (FUSE even grants a lease while one writes), and on any file system
  // not known to be local. On Windows, where the sharing modes are the
  // lease: true for a file of a drive of this machine's (fixed, removable
  // or in memory) in one of Windows' own file systems (NTFS, ReFS, FAT,
  // exFAT); false on a network drive or share, whose server keeps the
  // sharing modes only for its own clients, and in a file system that a
  // program serves.
  virtual Status IsOnLocalDisk(Handle file, bool* local) = 0;

  // Whether the file open for reading through `file` may be replaced by a
  // rename while it stays open, leaving nothing behind in its folder: on
  // Linux, where it lies on a local disk (IsOnLocalDisk); not on a network
  // share, where a file replaced while open stays under a name of the
  // share's own until it is closed (NFS's ".nfs" files), a name that a
  // program stopped meanwhile leaves there; and never on Windows, where a
  // file that is open may keep its name from being taken.
  virtual Status MayReplaceWhileOpen(Handle file, bool* may) = 0;

  // Whether the lease taken on the open file is still whole: false once
  // another process has asked to open the file (it then waits until the
  // lease is given up).
  virtual Status LeaseStillHeld(Handle file, bool* held) = 0;

  // Gives up the lease on the open file, which stays open: a process that
  // waits to open it goes on. Harmless without a lease.
  virtual Status EndLease(Handle file) = 0;

  // Creates the folder; kExists when the name is taken. Its owner as
  // CreateExclusive says.
  virtual Status CreateFolder(const std::string& path) = 0;

  // Gives the folder `path` (not followed if it is a link) the permission
  // bits, owner and group that `like` describes, as CopyAttributes does
  // for a file (kNotSupported likewise). Nothing to do where folders take
  // their access from the folder that holds them (Windows).
  virtual Status CopyFolderAttributes(const std::string& path, const FileInfo& like) = 0;

  // Flushes a folder's entries (names created, renamed or removed in it)
  // to the disk. Nothing to do where the system writes them through.
  virtual Status SyncFolder(const std::string& path) = 0;

  // Gives `from` the name `to`, in one atomic step. Without `replace` it
  // fails with kExists when `to` is taken, and with kNotSupported on a file
  // system that cannot rename without replacing (NFS, SMB, most FUSE file
  // systems); with `replace`, `to` is replaced. kCrossDevice when the names
  // lie on different file systems.
  virtual Status Rename(const std::string& from, const std::string& to,
                        bool replace) = 0;

  // Gives the file `from` the further name `to` (a hard link); kExists when
  // `to` is taken, kNotSupported where the file system has no hard links
  // (FAT, many SMB shares) or refuses one for this file.
  virtual Status Link(const std::string& from, const std::string& to) = 0;

  // Removes the name (a link itself, never its target); kNotFound when it
  // is not there. kBusy when the file system will not remove a file that a
  // program still holds open: a share through FUSE does so while it gives
  // up the handle of a program that has just ended, which it does a moment
  // later; Windows, for a file opened without delete sharing.
  virtual Status Remove(const std::string& path) = 0;

  // Whether the running user may remove the existing name `path`: they may
  // write to its folder and, in a folder whose files only their owners may
  // remove (POSIX's sticky bit), own the file or the folder or are the
  // administrator; on Windows, whether the file opens for deletion. A look
  // ahead, for a caller that must not start what it could not finish:
  // Remove may still fail.
  virtual Status MayRemove(const std::string& path, bool* allowed) = 0;

  // Whether the open file belongs to the running user, to the
  // administrator (root; on Windows the Administrators group or
  // LocalSystem) or to the owner of the folder `folder`: the accounts
  // trusted with the programs' records in `folder`. `*owner` names the
  // file's owner, for messages ("uid 1001", a SID).
  virtual Status IsTrustedOwner(Handle file, const std::string& folder, bool* trusted,
                                std::string* owner) = 0;

  // IsTrustedOwner for the folder `path`, looked at by its name, against
  // the owner of the folder that holds it. A link at `path` is not
  // followed: the link's own owner is asked, so that an answer of true
  // holds for whatever the name leads to for as long as only the trusted
  // accounts may rename the name (a folder with the sticky bit).
  // REQUIRES: `path` exists.
  virtual Status IsTrustedFolderOwner(const std::string& path, bool* trusted,
                                      std::string* owner) = 0;

  // Whether the process runs as root (POSIX: effective user id 0). Never
  // on Windows, whose administrators are a group of accounts.
  virtual bool RunsAsRoot() = 0;

  // Which accounts other than its owner may rename, replace or remove the
  // files in the folder `dir` (the programs' own files among them), and so
  // put files of theirs under any name there: `*others` every account (the
  // folder is writable by others), `*group` the members of its group (it
  // is writable by its group, and the group is not the owner's alone),
  // `*listed` the users and groups that the folder's POSIX access list
  // (ACL) names and lets write, for messages ("uid 1001", "gid 1002"),
  // besides root, the owner and groups that are the owner's alone. Where
  // the folder has an access list its group bits are the list's mask, and
  // its group may write only as far as both its own entry and the mask
  // allow. None of them in a folder whose files only their owners may
  // rename or remove (POSIX's sticky bit). A group is the owner's alone
  // when it is their own: their primary group, of their name, listing no
  // other member; a group that cannot be looked up is taken as shared. An
  // account whose primary group is another user's own group is not seen.
  // An access list that cannot be read, or is not in the form the kernel
  // gives, fails the call. On Windows all are false or empty: a folder's
  // access there is a list of rights for accounts and groups, with no
  // owner's part and no sticky bit, and it is not read for this.
  virtual Status WhoElseMayReplaceFiles(const std::string& dir, bool* group, bool* others,
                                        std::vector<std::string>* listed) = 0;

  // Takes an exclusive lock on the folder `dir`, held by one process at a
  // time, waiting at most `wait` for another holder. The system releases
  // it when the holder dies; it is not inherited by started programs and
  // leaves nothing in the folder. On POSIX it keeps apart the processes of
  // one machine only: a lock that other machines on a shared folder would
  // see needs a file opened for writing, and no file the system names is
  // always there to be opened so (a running program cannot be). Windows
  // also takes a byte-range lock on the deduplicator's file, which a file
  // server keeps for all its clients, and so reaches other machines' runs.
  // kBusy when another holder keeps it for the whole wait.
  virtual Status LockFolder(const std::string& dir, std::chrono::milliseconds wait,
                            Handle* lock) = 0;
  virtual void UnlockFolder(Handle lock) = 0;

  // Waits `duration` and returns.
  virtual void Sleep(std::chrono::milliseconds duration) = 0;

  // Opens the program file at the absolute path `path` for RunProgram,
  // without following a link unless `follow`, and without reading from it:
  // it neither blocks on a pipe nor waits for a lease, and needs no right
  // to read the file. StatHandle and IsTrustedOwner describe the file
  // through the handle, and it is the file that RunProgram starts, whatever
  // the name holds by then. On Windows others may read the file but not
  // write, rename or delete it while the handle is open. Fails with
  // kNotFound, as a program that cannot be started, when the name cannot be
  // opened (no such file; a link, unless `follow`).
  virtual Status OpenProgram(const std::string& path, bool follow, Handle* program) = 0;

  // Runs the program open as `program` (OpenProgram of `path`), without a
  // command interpreter, with no arguments and the root folder ("/",
  // "C:\") as its working directory, and waits for it to end;
  // `*exit_status` is its exit status. None of the caller's open files are
  // passed on, except the standard streams (on Linux a script's own file
  // too: below). Fails with kNotFound when the program cannot be started
  // (not a program, a folder, refused by the system), and otherwise when
  // the wait fails or the program ends without an exit status of its own
  // (a signal ended it). Linux starts the open file itself; a script
  // (#!) is then read by its interpreter as /dev/fd/N, the handle passed
  // on to it, and that is the name it knows itself by ($0). Windows starts
  // the program by its path, whose file the open handle keeps in place.
  virtual Status RunProgram(Handle program, const std::string& path, int* exit_status) = 0;

  // Tells what a run of `program` did, in one line (ReportRunLine of
  // system_log.h: the system's log at the information level, and stdout
  // when it is a terminal). Best effort: it reports no failure.
  virtual void ReportRun(const char* program, const std::string& line) = 0;
};

// The running system.
Platform& OperatingSystem();

// `dir` + the separator ("/", "\\") + `name`.
std::string JoinPath(const std::string& dir, std::string_view name);

// The folder part of `path` ("" for a file in the POSIX root folder).
std::string ParentOf(const std::string& path);

// The number of processors this process may run on (at least 1).
size_t UsableProcessors();

// Gives the memory of the whole pages within the `size` bytes at `begin`
// back to the system at once; the bytes around them are left as they are,
// and those pages read as zeros if touched again. For a buffer about to be
// freed: best effort, and where the system has no such call, nothing.
void GiveBackPages(void* begin, size_t size);

// Fills `size` bytes at `out` from the system's random source, without
// waiting for it to be seeded. False when it gives none, or too few.
bool RandomBytes(void* out, size_t size);

// The deduplicator's file name beside the sorter ("Mellick", "Mellick.exe").
extern const char kDeduplicatorFile[];

// An open file that is closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(Platform* os) : os_(os) {}
  ~File() { CloseIgnoringError(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Handle* out() { return &handle_; }
  Handle get() const { return handle_; }
  bool is_open() const { return handle_ != kNoHandle; }

  // Closes the file and reports the result. Harmless when not open.
  Status Close();

  // Closes the file, ignoring the result: for files only read, and for
  // files whose contents are being given up anyway (a failed write that is
  // undone next), where a failed close can lose nothing.
  void CloseIgnoringError();

  // Closes a file only read from (Platform::CloseWithoutWaiting). Harmless
  // when not open.
  void CloseWithoutWaiting();

 private:
  Platform* os_ = nullptr;
  Handle handle_ = kNoHandle;
};

// An exclusive lock on a program directory (Platform::LockFolder), let go
// when it goes out of scope.
class DirectoryLock {
 public:
  DirectoryLock() : DirectoryLock(&OperatingSystem()) {}
  explicit DirectoryLock(Platform* os) : os_(os) {}
  ~DirectoryLock() { Release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on `dir`, waiting at most `wait`. Fails with kBusy and
  // a message naming the folder when the wait runs out.
  // REQUIRES: this lock is not held.
  Status Acquire(const std::string& dir, std::chrono::milliseconds wait);

  // Lets go of the lock. Harmless when it is not held.
  void Release();

 private:
  Platform* os_;
  Handle handle_ = kNoHandle;
};

}  // namespace platform

#endif  // COMMON_OS_PLATFORM_H_
