// Rewriting only the end of a file whose beginning stays the same.
//
// After a sorter run a clean list is its old self plus the run's block:
// its rewrite keeps nearly all of its bytes where they are and changes
// only what follows the block's first line. Writing just that end costs a
// few kilobytes where a whole rewrite costs the whole file.
//
// Mechanism. Before the file is touched, an undo record beside the file it
// finally names, <target>.tail-undo, is written and flushed with its
// folder (record_file.h: with its checks, for its writer only): the file's
// identity (device and inode), the offset where the change begins, the
// bytes the file held from there on, and the new end. A name taken there
// already (after the recovery has run, only someone else takes it) fails
// the rewrite before the file is touched.
// Then the file is cut at the offset, the new end is written and flushed,
// and only then is the record removed. A run that finds a record (the pass
// was killed, lost power, or could not remove it) looks at the file: when
// it holds the whole new end at the offset, the rewrite was done and only
// the record goes; otherwise the old end is put back, flushed, and then
// the record goes. So a record that comes back after a crash, even after
// later appends, never undoes a rewrite that was completed.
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

#include "common/os/platform.h"
#include "common/base/status.h"

std::string TailRecordFor(const std::string& target);

// Replaces the bytes of the regular file `path` from `offset` on, which are
// `old_tail`, with `new_tail`, as described above. The file keeps its
// owner, permissions and identity. `info` describes the file as it was
// read. On failure the file is put back, or (when that fails too) the
// record stays for the next run's recovery.
Status ReplaceTail(platform::Platform& os, const std::string& path,
                   const platform::FileInfo& info, uint64_t offset,
                   std::string_view old_tail, std::string_view new_tail);

// Puts back the file that the tail record beside `target` protects, when
// there is one, and removes the record. The record is read as
// record_file.h says: what is not a regular file, belongs to an account
// that is not trusted, or is damaged stops the run and is kept; one cut
// short is removed with a line in `*warnings`, as is one that names a file
// no longer at `target` (another account's link there counts so: it is
// never followed). The file is checked by its identity once open. When this account could not remove the record
// afterwards, nothing is done and the run stops (the record is kept). The
// first form of the record (written by earlier versions, without checks)
// is read as those versions read it.
Status RecoverTail(platform::Platform& os, const std::string& target,
                   std::vector<std::string>* warnings);

#endif  // COMMON_DURABLE_TAIL_REWRITE_H_
