// The operating system, as both programs see it.
//
// Every file, folder, clock and process service the programs use goes
// through this header. Each platform has one source file that implements it
// (platform_posix.cc, platform_windows.cc), chosen by the build; no other
// file looks at the platform.
//
// Durability: every operation that writes a category file or an archive
// copy has flushed the data to the disk before it reports success, so that
// the incoming list is never deleted while its entries exist only in a
// cache.
#ifndef COMMON_PLATFORM_H_
#define COMMON_PLATFORM_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace platform {

// Once at start-up: a write refused by a file-size limit must come back as
// an error from the write, not end the process (POSIX), and no error dialog
// may wait for a user (Windows).
void PrepareProcess();

// The folder that holds the running program's file, without a trailing
// separator (the file system's root folder therefore reads as "" on POSIX;
// a drive's root folder on Windows keeps it, "C:\", so that paths joined to
// it hold a doubled separator).
Status ProgramDirectory(std::string* dir);

// `dir` + the separator ("/", "\\") + `name`.
std::string JoinPath(const std::string& dir, std::string_view name);

// The deduplicator's file name beside the sorter ("Mellick", "Mellick.exe").
extern const char kDeduplicatorFile[];

// Milliseconds since the system started, counting time spent suspended,
// taken as 32 bits and read as a signed integer: after about 24.8 days it
// is negative.
int32_t TickCount();

// The current local date as "MM-DD-YYYY".
std::string LocalDate();

// True when `path` names an existing regular file. Folders, devices, pipes
// (and on Windows hidden and system files) count as absent.
bool IsOrdinaryFile(const std::string& path);

// Creates the folder `path`. Fails when it exists already.
Status CreateFolder(const std::string& path);

// Reads the whole file into `*contents`. On failure `*contents` is
// unspecified.
Status ReadFile(const std::string& path, std::string* contents);

// Appends `data` to the end of the file, creating it when missing, and
// flushes it to the disk. All or nothing: when any part of the write or the
// flush fails, the file is put back to its length before the call (a file
// that the call created is removed again). While the append is in progress
// an undo record beside the file's target (a small file named after it)
// holds its old length, so that after a kill or a crash part-way
// RemoveStaleTemporary puts the file back as well; the record is gone from
// the disk before the call returns.
Status AppendFile(const std::string& path, std::string_view data);

// Copies `from` to the new file `to` and flushes the copy to the disk.
// Fails, without touching it, when `to` exists. The copy is written under a
// temporary name in the folder of `to` and renamed when complete, so `to`
// never holds a partial copy, not even after a kill; on failure the
// temporary file is removed, and one that a killed copy left behind is
// removed by the next copy into that folder.
// REQUIRES: the caller holds the lock of the folder of `to` (see
// DirectoryLock), so that no other run takes the name meanwhile.
Status CopyToNewFile(const std::string& from, const std::string& to);

// Gives the file `from` the new name `to` and deletes `from`, flushed to
// the disk: afterwards only `to` exists, with `from`'s bytes. Does what
// CopyToNewFile and then DeleteFile would, in one atomic rename where the
// file system allows it, so that the bytes are neither copied nor left
// under both names. Fails, without touching `to`, when `to` exists. Where
// a rename cannot serve (other file system, `from` a link or a file with
// other names), it copies and deletes, and a failure of the delete leaves
// both files. A temporary file that a killed copy left in the folder of
// `to` is removed first.
// REQUIRES: the caller holds the lock of the folder of `to`.
Status MoveToNewFile(const std::string& from, const std::string& to);

// Deletes the file.
Status DeleteFile(const std::string& path);

// Replaces the contents of the file `path` with `data`, atomically: readers
// and a crash at any moment see either the old contents or the new ones.
// The new contents go into a temporary file beside the file's target (a
// symbolic link is followed and stays a link), are flushed, given the
// original's permission bits (on Windows its attributes) and renamed over
// the target. On failure the temporary file is removed and the original is
// as it was.
// REQUIRES: `path` names an existing regular file (or a link to one).
Status ReplaceFile(const std::string& path, std::string_view data);

// Puts right what a ReplaceFile or an AppendFile of `path` killed part-way
// (or cut short by a crash) may have left behind: the temporary file is
// removed, and a file whose append did not complete is put back to its
// length before it (removed when the append created it). Harmless when
// there is nothing to put right.
// REQUIRES: no ReplaceFile or AppendFile of `path` is in progress (the
// caller holds the folder's lock).
void RemoveStaleTemporary(const std::string& path);

// Starts the program at the absolute path `path`, without a command
// interpreter, with no arguments and the root folder ("/", "C:\") as its
// working directory, and does not wait for it. None of the caller's open
// files are passed on. Failure to start goes unreported: the caller has
// nothing to undo.
void StartProgram(const std::string& path);

// An exclusive lock on a program directory, held by one process at a time.
// The operating system releases it when the holder dies; it is not
// inherited by started programs and leaves nothing behind in the folder.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { Release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on `dir`, waiting at most `wait` for another holder to
  // let go. Fails with a message naming the folder when the wait runs out.
  // REQUIRES: this lock is not held.
  Status Acquire(const std::string& dir, std::chrono::milliseconds wait);

  // Lets go of the lock. Harmless when it is not held.
  void Release();

 private:
  intptr_t handle_ = -1;
};

}  // namespace platform

#endif  // COMMON_PLATFORM_H_
