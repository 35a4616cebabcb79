// Knowing a list again after its identity changed.
//
// The programs' records name the list they protect by its identity
// (device and inode), which a run compares with the file it finds. Some
// file systems give their files new numbers when they are mounted again
// (FAT and exFAT, and FUSE and network shares their device), and FAT even
// while mounted, when the system forgets a file it has not used for a
// while: the list that a record protects may then carry an identity other
// than the recorded one after the very power loss the record is for. So a
// record also holds the list's head mark: the CRC-32C of the last
// kHeadMarkBytes bytes before the offset where the record's change begins
// (of all of them when there are fewer). A file whose identity differs is
// taken for the recorded list when it is a regular file that holds at least
// that many bytes and the bytes before the offset have the mark: a copy of
// the list put back would pass too, and is rightly treated the same. A
// list recorded with no bytes before the offset has no mark to go by.
#ifndef COMMON_DURABLE_HEAD_MARK_H_
#define COMMON_DURABLE_HEAD_MARK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "common/os/platform.h"

constexpr uint64_t kHeadMarkBytes = 4096;

// The mark of a file whose first bytes are `head`, for the offset at its end.
uint32_t HeadMarkOf(std::string_view head);

// The mark of the open file `file` (named `path`, for errors) for `offset`:
// the bytes before it are read.
// REQUIRES: the file holds at least `offset` bytes (when it holds fewer,
// the mark is that of what there is, which a caller must not rely on).
Status ReadHeadMark(platform::Platform& os, const platform::File& file, const std::string& path,
                    uint64_t offset, uint32_t* mark);

// Whether the regular file at `path`, described by `info` (from Stat, its
// identity other than the recorded one) is the recorded list by its mark:
// it holds at least `offset` bytes, `offset` is not 0, and the bytes before
// it have `mark`. The file is opened by `path` (a link followed only when
// `info` says it is one), and the file opened must be the one `info`
// describes; anything else is no match.
Status HoldsHeadMark(platform::Platform& os, const std::string& path,
                     const platform::FileInfo& info, uint64_t offset, uint32_t mark, bool* holds);

#endif  // COMMON_DURABLE_HEAD_MARK_H_
