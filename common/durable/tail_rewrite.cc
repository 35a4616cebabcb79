#include "common/durable/tail_rewrite.h"

#include "common/durable/durable_file.h"
#include "common/durable/record_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

namespace {

// The record's title (record_file.h), and the first form's header line.
constexpr char kTitle[] = "Mellick tail record 2";
constexpr char kFirstForm[] = "Mellick tail record 1\n";

struct TailRecord {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  std::string_view old_tail;
  std::string_view new_tail;
};

// The record's body: the numbers, then the two ends.
std::string FormatBody(const FileInfo& info, uint64_t offset, std::string_view old_tail,
                       std::string_view new_tail) {
  std::string text = std::to_string(info.device) + " " + std::to_string(info.inode) + " " +
                     std::to_string(offset) + " " + std::to_string(old_tail.size()) + " " +
                     std::to_string(new_tail.size()) + "\n";
  text.append(old_tail.data(), old_tail.size());
  text.append(new_tail.data(), new_tail.size());
  return text;
}

// The number that `*text` begins with, up to `end`, which is taken too.
bool TakeNumber(std::string_view* text, char end, uint64_t* value) {
  const size_t at = text->find(end);
  if (at == std::string_view::npos || !ParsePlainNumber(text->substr(0, at), value)) {
    return false;
  }
  text->remove_prefix(at + 1);
  return true;
}

// The numbers line and the ends. `*short_of` is set when the ends are
// fewer bytes than the numbers say.
bool ParseBody(std::string_view text, TailRecord* record, bool* short_of) {
  uint64_t old_length = 0;
  uint64_t new_length = 0;
  *short_of = false;
  if (!TakeNumber(&text, ' ', &record->device) || !TakeNumber(&text, ' ', &record->inode) ||
      !TakeNumber(&text, ' ', &record->offset) || !TakeNumber(&text, ' ', &old_length) ||
      !TakeNumber(&text, '\n', &new_length)) {
    return false;
  }
  if (old_length > text.size() || text.size() - old_length != new_length) {
    *short_of = old_length > text.size() || text.size() - old_length < new_length;
    return false;
  }
  record->old_tail = text.substr(0, static_cast<size_t>(old_length));
  record->new_tail = text.substr(static_cast<size_t>(old_length));
  return true;
}

// A record's whole text: whole, cut short or damaged (record_file.h). The
// first form carries no checks; it is cut short when its ends are shorter
// than its numbers say (or its numbers line is not complete).
RecordState ParseRecord(std::string_view text, TailRecord* record) {
  bool short_of = false;
  const std::string_view first(kFirstForm);
  if (text.substr(0, first.size()) == first) {
    text.remove_prefix(first.size());
    if (ParseBody(text, record, &short_of)) return RecordState::kWhole;
    const bool numbers_cut = text.find('\n') == std::string_view::npos;
    return short_of || numbers_cut ? RecordState::kCutShort : RecordState::kDamaged;
  }
  if (IsCutWithinHeader(text, first.substr(0, first.size() - 1))) return RecordState::kCutShort;
  std::string_view body;
  const RecordState state = OpenSealedRecord(text, kTitle, &body);
  if (state != RecordState::kWhole) return state;
  return ParseBody(body, record, &short_of) ? RecordState::kWhole : RecordState::kDamaged;
}

// Whether the open file is the one `info` describes (its identity).
Status CheckIsFile(Platform& os, const File& file, const FileInfo& info, const std::string& path) {
  FileInfo opened;
  Status status = os.StatHandle(file.get(), &opened);
  if (status.ok() && (opened.kind != FileKind::kRegular || !platform::IsSameFile(opened, info))) {
    status = Status::Error("cannot rewrite", path, "the file was replaced meanwhile");
  }
  return status;
}

// Cuts the file at `offset` and writes `tail` there, flushed. The name is
// followed only when `follow` (a link the caller vouches for), and the
// file opened must be the one `info` describes.
Status WriteTail(Platform& os, const std::string& path, bool follow, const FileInfo& info,
                 uint64_t offset, std::string_view tail) {
  File file(&os);
  RETURN_IF_ERROR(os.OpenForAppending(path, follow, file.out()));
  Status status = CheckIsFile(os, file, info, path);
  if (status.ok()) status = os.Truncate(file.get(), offset);
  if (status.ok()) status = os.Write(file.get(), tail);
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (!status.ok()) return Status::Error("cannot rewrite", path, status.reason(), status.code());
  return Status();
}

// Whether the file holds `tail` at `offset`: its new end was written in
// full (and what came after it, a later run's appends, stays). Opened as
// WriteTail opens it.
Status HasBytesAt(Platform& os, const std::string& path, bool follow, const FileInfo& info,
                  uint64_t offset, std::string_view tail, bool* holds) {
  File file(&os);
  RETURN_IF_ERROR(os.OpenForReading(path, follow, file.out()));
  RETURN_IF_ERROR(CheckIsFile(os, file, info, path));
  std::string bytes(tail.size(), '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    size_t got = 0;
    Status status = os.ReadAt(file.get(), offset + used, &bytes[used], bytes.size() - used, &got);
    if (!status.ok()) return Status::Error("cannot read", path, status.reason());
    if (got == 0) break;
    used += got;
  }
  *holds = used == bytes.size() && bytes == tail;
  return Status();
}

}  // namespace

std::string TailRecordFor(const std::string& target) { return target + ".tail-undo"; }

Status ReplaceTail(Platform& os, const std::string& path, const FileInfo& info,
                   uint64_t offset, std::string_view old_tail, std::string_view new_tail) {
  std::string target;
  RETURN_IF_ERROR(os.ResolveLinks(path, &target));
  const std::string record = TailRecordFor(target);
  // A record left by a killed pass has been acted on by the recovery: a
  // name taken now was taken by someone else, and fails the rewrite
  // (kExists) before anything is changed; it is never followed or removed.
  RETURN_IF_ERROR(
      // Entries of the list: for the running user (or the folder's owner)
      // only.
      WriteRecordFile(os, record, /*shared=*/false, kTitle,
                      FormatBody(info, offset, old_tail, new_tail)));
  // `target` names the file itself: no link is followed from here on.
  Status status = WriteTail(os, target, /*follow=*/false, info, offset, new_tail);
  if (!status.ok()) {
    // Put the old end back; only when that is on the disk may the record go.
    Status back = WriteTail(os, target, /*follow=*/false, info, offset, old_tail);
    if (back.ok()) back = RemoveDurably(os, record);
    return status.With(back);
  }
  // The record goes without a flush of its folder: one that comes back
  // after a crash finds the new end in place and is only removed.
  return RemoveIfPresent(os, record);
}

Status RecoverTail(Platform& os, const std::string& target, std::vector<std::string>* warnings) {
  const std::string record = TailRecordFor(target);
  std::string text;
  bool found = false;
  RETURN_IF_ERROR(ReadRecordFile(os, record, UINT64_MAX, &text, &found));
  if (!found) return Status();
  TailRecord parsed;
  bool play = false;
  RETURN_IF_ERROR(
      SettleUncheckedRecord(os, ParseRecord(text, &parsed), record, target, warnings, &play));
  if (!play) return Status();
  // The list is looked at and opened as every other step does: a link is
  // followed only when it belongs to the running user or to root. Another
  // account's link leads wherever that account chose, and the identity a
  // record names proves nothing there: a record's text can be made to
  // order (it is just lines of a list, and a file of root's that holds
  // them can be renamed to a record's name in a folder that others may
  // write to).
  FileInfo file;
  RETURN_IF_ERROR(os.Stat(target, &file));
  const bool others_link = file.link && !file.link_owned_by_me_or_root;
  if (others_link || file.kind != FileKind::kRegular || file.device != parsed.device ||
      file.inode != parsed.inode) {
    // The rewrite it protected cannot be pending: a rewrite keeps the
    // file's identity, and nothing else replaces the file while a record
    // is there but a user or another program, whose file it now is.
    warnings->push_back("removed " + record + ": " + target +
                        (others_link ? " is a link that belongs to another user, not the file "
                                       "it was made for"
                                     : " is no longer the file it was made for"));
    return RemoveDurably(os, record);
  }
  RETURN_IF_ERROR(CheckRemovable(os, record));
  // Both opens check, on the open file, that it is the one the record
  // names.
  bool done = false;
  RETURN_IF_ERROR(
      HasBytesAt(os, target, file.link, file, parsed.offset, parsed.new_tail, &done));
  if (!done) {
    RETURN_IF_ERROR(WriteTail(os, target, file.link, file, parsed.offset, parsed.old_tail));
  }
  return RemoveDurably(os, record);
}
