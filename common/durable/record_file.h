// The programs' own records (the sorter's undo record, a tail rewrite's
// record): small files that only the programs write, in a folder that
// others may write to as well.
//
// Who may have written one. A record is acted on only when it belongs to
// an account trusted with the folder: the running user, the administrator
// (root; on Windows the Administrators group or LocalSystem) and the
// owner of the folder the record lies in. The folder's owner can replace
// any file in it, the programs included, so trusting them gives nobody
// anything they did not have; members of the folder's group, or anyone
// else who may merely write to it, are not trusted. A record written by
// the administrator in another user's folder is that folder's owner's
// (Platform::CreateExclusive), so that either may read it and remove it
// later.
//
// Form. A record is one header line, then its body:
//   <title> <length> <body check> <header check>\n<body>
// `title` names the program and the form ("Sorvane undo record 2"),
// `length` is the body's size in bytes, `body check` the CRC-32C of the
// body and `header check` that of the header up to it, both as eight hex
// digits. The record is written in one go and flushed with its folder
// before anything it protects is changed.
//
// Reading it back tells three cases apart:
// - whole: the header checks, the body is `length` bytes and checks;
// - cut short: the file is empty, holds NUL bytes only, holds part of a
//   header line, or a header that checks and fewer than `length` bytes of
//   body. Only a write that never completed leaves that (a flushed file
//   keeps its size, and the header's check vouches for `length`), and a
//   record that never completed was never flushed: nothing was changed
//   under it, and it protects nothing;
// - damaged: anything else (a check that fails, a body longer than its
//   length, a header of another form). The disk changed a record that was
//   flushed and may protect data: nothing of it is played back, and it is
//   kept for someone to look at.
#ifndef COMMON_DURABLE_RECORD_FILE_H_
#define COMMON_DURABLE_RECORD_FILE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/platform.h"
#include "common/base/status.h"

// Reads the record at `path` into `*text`; `*found` false when there is
// none. Fails, leaving what is there as it is and acting on nothing, when
// it is not a regular file (a link, a pipe, a folder), is larger than
// `largest`, belongs to an account that is not trusted (above), or cannot
// be read. The record is opened without following a link or waiting on a
// pipe, and checked again once open.
Status ReadRecordFile(platform::Platform& os, const std::string& path, uint64_t largest,
                      std::string* text, bool* found);

// Writes the new record `path` (`title` and `body`, in the form above)
// and flushes it with its folder. `shared`: readable by others, as
// the user's files usually are, for a record that holds nothing the folder
// does not show anyway (names, sizes, identities), so that an account
// that trusts it may act on it; otherwise for its owner only. Fails with
// kExists, writing nothing, when the name is taken; on any other failure
// nothing is left at `path`.
Status WriteRecordFile(platform::Platform& os, const std::string& path, bool shared,
                       std::string_view title, std::string_view body);
// Puts a new record (`title` and `body`, in the form above) in place of
// the record `path`, atomically, as ReplaceFileContents does (through
// <path>.rewrite-tmp, which a recovery removes when a stop left it): the
// disk holds either the old record or the new one, whenever the run
// stops, and the new one keeps the old one's owner and permission bits.
// On failure the old record is as it was, unless the new one took its
// name and only the folder's flush failed.
// REQUIRES: `path` is a record that this run wrote, and it holds the lock
// of the record's folder.
Status ReplaceRecordFile(platform::Platform& os, const std::string& path, std::string_view title,
                         std::string_view body);

// The same, with a body in parts, one after another. With `kept`, the
// record (flushed with its folder) is left open there, so that a second
// part can be added to it later (AddRecordPart). The body's bytes go to
// the disk without being kept in memory where the file system allows
// (Platform::WriteUncached).
Status WriteRecordFile(platform::Platform& os, const std::string& path, bool shared,
                       std::string_view title, std::span<const std::string_view> body,
                       platform::File* kept);

// Adds a second part, in the same form (`title` and `body`), after the
// record `path` that WriteRecordFile left open in `*record`, flushes it and
// closes it. Only a write that never completed leaves the part cut short;
// the record's own part stays whole. `*record` is closed afterwards even
// when this fails.
Status AddRecordPart(platform::Platform& os, platform::File* record, const std::string& path,
                     std::string_view title, std::string_view body);

enum class RecordState { kWhole, kCutShort, kDamaged };

// Which of the three cases above `text` is, for a record of `title`; for
// a whole one, `*body` is its body.
RecordState OpenSealedRecord(std::string_view text, std::string_view title,
                             std::string_view* body);

// OpenSealedRecord for a record that may be followed by a part added
// later (AddRecordPart): the bytes after its body are left in `*after`
// instead of making it damaged.
RecordState OpenSealedRecordFollowed(std::string_view text, std::string_view title,
                                     std::string_view* body, std::string_view* after);

// What a record that does not check out calls for, and the same line for
// both records: one cut short was cut before its flush, so before anything
// it protects was changed, and is removed (durably, with a warning); a
// damaged one stops the run with one line and stays, nothing of it played
// back (`look_at`: what a person should look at before removing it). Sets
// `*play` true, doing nothing, for a whole record.
Status SettleUncheckedRecord(platform::Platform& os, RecordState state, const std::string& path,
                             const std::string& look_at, std::vector<std::string>* warnings,
                             bool* play);

// Whether `text` could be the beginning of a header line of `title`, cut
// before its end (or nothing, or NUL bytes only).
bool IsCutWithinHeader(std::string_view text, std::string_view title);

// Fails, changing nothing, when the running user may not remove the record
// `path`: a recovery checks this before it acts, so that it never does
// what it could not finish by removing the record.
Status CheckRemovable(platform::Platform& os, const std::string& path);

// Removes `path` when it is there, and flushes its folder.
Status RemoveDurably(platform::Platform& os, const std::string& path);

// A number as the records write them: plain decimal digits, no sign, no
// space, no leading zero, within 64 bits.
bool ParsePlainNumber(std::string_view text, uint64_t* value);

#endif  // COMMON_DURABLE_RECORD_FILE_H_
