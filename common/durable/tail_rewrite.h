// Rewriting only the end of a file whose beginning stays the same.
//
// After a sorter run a clean list is its old self plus the run's block:
// its rewrite keeps nearly all of its bytes where they are and changes
// only what follows the block's first line. Writing just that end (and
// keeping the old one aside) costs twice the end where a whole rewrite
// costs the whole file.
//
// Mechanism. Before the file is touched, an undo record beside the file it
// finally names, <target>.tail-undo, is written and flushed with its
// folder (record_file.h: with its checks, for its writer only): the file's
// identity (device and inode), the offset where the change begins, the
// head mark of the bytes before it (head_mark.h) and the bytes the file
// held from there on. A name taken there already (after
// the recovery has run, only someone else takes it) fails the rewrite
// before the file is touched. Then the file is cut at the offset and the
// new end is written, in parts as it is made; once it is flushed, its size
// and CRC-32C are added to the record as a second part, flushed too, and
// only then is the record removed.
//
// A run that finds a record (the pass was killed, lost power, or could not
// remove it) looks at it, and at the file:
// - without the second part, the new end may be part-way, and no later
//   run can have appended to the file (each one recovers first): the old
//   end is put back, flushed, and then the record goes;
// - with it, when the file holds as many bytes at the offset as the new
//   end, with its check (checksum.h: it misses a change once in about four
//   billion), the rewrite was done and only the record goes; otherwise the
//   old end is put back first.
// So a record that comes back after a crash, even after later appends,
// never undoes a rewrite that was completed.
//
// Guarantee, assuming the disk keeps what was flushed: after any failure or
// stop, and the recovery of the next run, the file holds either its old
// contents or its new ones. Unlike a whole rewrite, a reader that looks
// while the end is being written may see it part-way.
#ifndef COMMON_DURABLE_TAIL_REWRITE_H_
#define COMMON_DURABLE_TAIL_REWRITE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/durable/durable_file.h"
#include "common/os/platform.h"

std::string TailRecordFor(const std::string& target);

// Replaces the bytes of the regular file `path` from `offset` on with a new
// end written in parts, as described above. `text` is what the file held
// when it was read, and `info` describes it then. The file keeps its
// owner, permissions and identity.
//
// Prepare writes and flushes the record and opens the file, Cut cuts it,
// Put writes the next part of the new end, and Commit flushes it, adds the
// end's size and check to the record and removes the record. A failed call
// leaves the rewriter failed: later calls do nothing and Commit returns
// that failure. Abandon, or a Commit that fails, puts the old end back and
// removes the record (the record stays for the next run's recovery when
// that fails too). Withdraw, before Cut, removes the record of a rewrite
// that is not to be: the file was not touched. When the rewriter is
// destroyed without any of these (an exception went past it), its files
// are closed and the record stays for the recovery, which then puts back
// the old end (after a Cut) or the very bytes the file holds.
// REQUIRES: `text` outlives the rewriter, and holds at least `offset`
// bytes; one thread at a time uses it.
class TailRewriter {
 public:
  explicit TailRewriter(platform::Platform& os) : os_(os), file_(&os), record_(&os) {}
  TailRewriter(const TailRewriter&) = delete;
  TailRewriter& operator=(const TailRewriter&) = delete;

  Status Prepare(const std::string& path, const platform::FileInfo& info,
                 std::string_view text, uint64_t offset);
  Status Cut();
  Status Put(std::string_view part);
  Status Commit();
  Status Abandon();
  // Returns whether the record is gone (or was never made); the
  // rewriter's own failure, if any, is left out.
  // REQUIRES: no Cut.
  Status Withdraw();

 private:
  // Record `status` as the rewriter's failure when it is one (with the
  // path in front) and return the rewriter's failure.
  Status Failed(const Status& status);
  Status Keep(const Status& status);
  // Removes the record, whose new end is on the disk.
  Status RemoveRecordWithoutWaiting();

  platform::Platform& os_;
  platform::File file_;    // the file, open for the new end
  platform::File record_;  // the record, open until the end's part is added
  std::string path_;
  std::string target_;  // the file `path_` names, links resolved
  std::string record_path_;
  platform::FileInfo info_;
  uint64_t offset_ = 0;
  std::string_view old_tail_;
  bool recorded_ = false;  // the record is there, and protects the file
  bool cut_ = false;       // the file may have been cut
  uint64_t new_size_ = 0;
  uint32_t new_check_ = 0;
  Status failure_;
  WritebackSteps writeback_;
};

// Puts back the file that the tail record beside `target` protects, when
// there is one, and removes the record. The record is read as
// record_file.h says: what is not a regular file, belongs to an account
// that is not trusted, or is damaged stops the run and is kept; one cut
// short is removed with a line in `*warnings`, as is one that names a file
// no longer at `target` (another account's link there counts so: it is
// never followed). A file whose identity is not the recorded one is still
// the recorded file when its head mark says so (head_mark.h: its file
// system numbered it afresh). The file is checked by its identity once
// open. When
// this account could not remove the record afterwards, nothing is done
// and the run stops (the record is kept). The records of earlier versions
// are read as well: the first form (without checks), the second (a
// sealed record holding both ends, the new one checked as above) and the
// third (this one without the head mark: its file is told by identity
// alone).
Status RecoverTail(platform::Platform& os, const std::string& target,
                   std::vector<std::string>* warnings);

#endif  // COMMON_DURABLE_TAIL_REWRITE_H_
