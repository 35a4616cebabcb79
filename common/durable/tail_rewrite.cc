#include "common/durable/tail_rewrite.h"

#include <algorithm>

#include "common/durable/checksum.h"
#include "common/durable/durable_file.h"
#include "common/durable/head_mark.h"
#include "common/durable/record_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

namespace {

// The record's title (record_file.h), the title of the part added to it
// once the new end is on the disk, and the first form's header line. The
// second form, a sealed record too, held both ends; the third is this one
// without the head mark.
constexpr char kTitle[] = "Mellick tail record 4";
constexpr char kEndTitle[] = "Mellick tail end";
constexpr char kThirdForm[] = "Mellick tail record 3";
constexpr char kSecondForm[] = "Mellick tail record 2";
constexpr char kFirstForm[] = "Mellick tail record 1\n";

struct TailRecord {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  // The head mark (head_mark.h), which records of earlier forms lack.
  bool marked = false;
  uint32_t head_mark = 0;
  std::string_view old_tail;
  // Whether the new end was written in full and flushed, and then its
  // size and CRC-32C.
  bool written = false;
  uint64_t new_size = 0;
  uint32_t new_check = 0;
};

// The number that `*text` begins with, up to `end`, which is taken too.
bool TakeNumber(std::string_view* text, char end, uint64_t* value) {
  const size_t at = text->find(end);
  if (at == std::string_view::npos || !ParsePlainNumber(text->substr(0, at), value)) {
    return false;
  }
  text->remove_prefix(at + 1);
  return true;
}

// The body of the first two forms: the numbers line and both ends.
// `*short_of` is set when the ends are fewer bytes than the numbers say.
bool ParseBodyWithBothEnds(std::string_view text, TailRecord* record, bool* short_of) {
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
  const std::string_view new_tail = text.substr(static_cast<size_t>(old_length));
  record->written = true;
  record->new_size = new_tail.size();
  record->new_check = Crc32c(new_tail);
  return true;
}

// The body of this form (`marked`) or of the third: the numbers line and
// the old end.
bool ParseBody(std::string_view text, bool marked, TailRecord* record) {
  uint64_t old_length = 0;
  uint64_t mark = 0;
  if (!TakeNumber(&text, ' ', &record->device) || !TakeNumber(&text, ' ', &record->inode) ||
      !TakeNumber(&text, ' ', &record->offset) ||
      (marked && (!TakeNumber(&text, ' ', &mark) || mark > UINT32_MAX)) ||
      !TakeNumber(&text, '\n', &old_length) || text.size() != old_length) {
    return false;
  }
  record->marked = marked;
  record->head_mark = static_cast<uint32_t>(mark);
  record->old_tail = text;
  return true;
}

// The part added once the new end was written: its size and check.
bool ParseEnd(std::string_view text, TailRecord* record) {
  uint64_t check = 0;
  if (!TakeNumber(&text, ' ', &record->new_size) || !TakeNumber(&text, '\n', &check) ||
      check > UINT32_MAX || !text.empty()) {
    return false;
  }
  record->written = true;
  record->new_check = static_cast<uint32_t>(check);
  return true;
}

// A record's whole text: whole, cut short or damaged (record_file.h). The
// first form carries no checks; it is cut short when its ends are shorter
// than its numbers say (or its numbers line is not complete). An end part
// cut short was never flushed, so the new end was not finished: the
// record is whole without it.
RecordState ParseRecord(std::string_view text, TailRecord* record) {
  bool short_of = false;
  const std::string_view first(kFirstForm);
  if (text.substr(0, first.size()) == first) {
    text.remove_prefix(first.size());
    if (ParseBodyWithBothEnds(text, record, &short_of)) return RecordState::kWhole;
    const bool numbers_cut = text.find('\n') == std::string_view::npos;
    return short_of || numbers_cut ? RecordState::kCutShort : RecordState::kDamaged;
  }
  const std::string_view second(kSecondForm);
  if (IsCutWithinHeader(text, first.substr(0, first.size() - 1)) ||
      IsCutWithinHeader(text, second)) {
    return RecordState::kCutShort;
  }
  std::string_view body;
  if (text.starts_with(second) && text.size() > second.size() && text[second.size()] == ' ') {
    const RecordState state = OpenSealedRecord(text, second, &body);
    if (state != RecordState::kWhole) return state;
    return ParseBodyWithBothEnds(body, record, &short_of) ? RecordState::kWhole
                                                          : RecordState::kDamaged;
  }
  std::string_view after;
  const std::string_view third(kThirdForm);
  const bool marked = !(text.starts_with(third) && text.size() > third.size() &&
                        text[third.size()] == ' ');
  const RecordState state =
      OpenSealedRecordFollowed(text, marked ? kTitle : kThirdForm, &body, &after);
  if (state != RecordState::kWhole) return state;
  if (!ParseBody(body, marked, record)) return RecordState::kDamaged;
  if (after.empty()) return RecordState::kWhole;
  std::string_view end;
  switch (OpenSealedRecord(after, kEndTitle, &end)) {
    case RecordState::kWhole:
      return ParseEnd(end, record) ? RecordState::kWhole : RecordState::kDamaged;
    case RecordState::kCutShort:
      return RecordState::kWhole;
    case RecordState::kDamaged:
      break;
  }
  return RecordState::kDamaged;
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

// The most the check of a new end reads at a time.
constexpr size_t kReadPart = size_t{1} << 20;

// Whether the file holds the record's new end at its offset: `new_size`
// bytes whose CRC-32C is `new_check`. Its new end was then written in
// full (and what came after it, a later run's appends, stays). Opened as
// WriteTail opens it.
Status HasNewEnd(Platform& os, const std::string& path, bool follow, const FileInfo& info,
                 const TailRecord& record, bool* holds) {
  File file(&os);
  RETURN_IF_ERROR(os.OpenForReading(path, follow, file.out()));
  RETURN_IF_ERROR(CheckIsFile(os, file, info, path));
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(record.new_size, kReadPart)), '\0');
  uint64_t used = 0;
  uint32_t check = 0;
  while (used < record.new_size) {
    size_t got = 0;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(bytes.size(), record.new_size - used));
    Status status = os.ReadAt(file.get(), record.offset + used, bytes.data(), want, &got);
    if (!status.ok()) return Status::Error("cannot read", path, status.reason());
    if (got == 0) break;
    check = Crc32c(std::string_view(bytes.data(), got), check);
    used += got;
  }
  *holds = used == record.new_size && check == record.new_check;
  return Status();
}

}  // namespace

std::string TailRecordFor(const std::string& target) { return target + ".tail-undo"; }

Status TailRewriter::Prepare(const std::string& path, const FileInfo& info,
                             std::string_view text, uint64_t offset) {
  if (!failure_.ok()) return failure_;
  path_ = path;
  info_ = info;
  offset_ = offset;
  const std::string_view head = text.substr(0, static_cast<size_t>(offset));
  old_tail_ = text.substr(static_cast<size_t>(offset));
  writeback_ = WritebackSteps(offset);
  RETURN_IF_ERROR(Keep(os_.ResolveLinks(path, &target_)));
  record_path_ = TailRecordFor(target_);
  // A record left by a killed pass has been acted on by the recovery: a
  // name taken now was taken by someone else, and fails the rewrite
  // (kExists) before anything is changed; it is never followed or removed.
  const std::string numbers = std::to_string(info.device) + " " + std::to_string(info.inode) +
                              " " + std::to_string(offset) + " " +
                              std::to_string(HeadMarkOf(head)) + " " +
                              std::to_string(old_tail_.size()) + "\n";
  const std::string_view body[] = {numbers, old_tail_};
  // Entries of the list: for the running user (or the folder's owner)
  // only.
  RETURN_IF_ERROR(
      Keep(WriteRecordFile(os_, record_path_, /*shared=*/false, kTitle, body, &record_)));
  recorded_ = true;
  // `target_` names the file itself: no link is followed from here on.
  RETURN_IF_ERROR(Failed(os_.OpenForAppending(target_, /*follow=*/false, file_.out())));
  return Failed(CheckIsFile(os_, file_, info, path));
}

Status TailRewriter::Cut() {
  if (!failure_.ok()) return failure_;
  cut_ = true;
  return Failed(os_.Truncate(file_.get(), offset_));
}

Status TailRewriter::Put(std::string_view part) {
  if (!failure_.ok()) return failure_;
  RETURN_IF_ERROR(Failed(os_.Write(file_.get(), part)));
  new_size_ += part.size();
  new_check_ = Crc32c(part, new_check_);
  return Failed(writeback_.Wrote(os_, file_.get(), part.size()));
}

Status TailRewriter::Commit() {
  Status status = failure_;
  if (status.ok()) status = Failed(writeback_.StartRest(os_, file_.get()));
  if (status.ok()) status = Failed(os_.Sync(file_.get()));
  if (status.ok()) status = Failed(file_.Close());
  // The new end is on the disk: the record says so before it goes, so that
  // one that comes back after a crash (its removal is not flushed) finds
  // the new end in place and is only removed, even after later appends.
  if (status.ok()) {
    status = Keep(AddRecordPart(
        os_, &record_, record_path_, kEndTitle,
        std::to_string(new_size_) + " " + std::to_string(new_check_) + "\n"));
  }
  if (!status.ok()) return Abandon();
  recorded_ = false;
  return RemoveRecordWithoutWaiting();
}

Status TailRewriter::RemoveRecordWithoutWaiting() {
  // Where a file may go while open (a local disk), the record is held open
  // while its name goes, and the last close, which gives back its disk
  // space (as large as the old end), is not waited for. The hold is only
  // for speed: where it cannot be had, the record just goes.
  File hold(&os_);
  bool may = false;
  if (!os_.OpenForReading(record_path_, /*follow=*/false, hold.out()).ok() ||
      !os_.MayReplaceWhileOpen(hold.get(), &may).ok() || !may) {
    hold.CloseIgnoringError();  // only read
  }
  const Status removed = RemoveIfPresent(os_, record_path_);
  hold.CloseWithoutWaiting();
  return removed;
}

Status TailRewriter::Abandon() {
  file_.CloseIgnoringError();    // what was written through it is undone below
  record_.CloseIgnoringError();  // flushed when it was made
  if (!recorded_) return failure_;
  // The old end back; only when that is on the disk may the record go.
  Status back;
  if (cut_) back = WriteTail(os_, target_, /*follow=*/false, info_, offset_, old_tail_);
  if (back.ok()) back = RemoveDurably(os_, record_path_);
  if (back.ok()) recorded_ = false;
  return failure_.With(back);
}

Status TailRewriter::Withdraw() {
  file_.CloseIgnoringError();    // only opened
  record_.CloseIgnoringError();  // flushed when it was made
  if (!recorded_) return Status();
  RETURN_IF_ERROR(RemoveDurably(os_, record_path_));
  recorded_ = false;
  return Status();
}

Status TailRewriter::Failed(const Status& status) {
  if (status.ok()) return Keep(status);
  return Keep(Status::Error("cannot rewrite", path_, status.reason(), status.code()));
}

Status TailRewriter::Keep(const Status& status) {
  if (!status.ok() && failure_.ok()) failure_ = status;
  return status.ok() ? status : failure_;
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
  bool same = !others_link && file.kind == FileKind::kRegular &&
              file.device == parsed.device && file.inode == parsed.inode;
  // A file system that numbers its files afresh when mounted again gives
  // the very list another identity: its head mark tells it.
  if (!same && !others_link && parsed.marked) {
    RETURN_IF_ERROR(HoldsHeadMark(os, target, file, parsed.offset, parsed.head_mark, &same));
  }
  if (!same) {
    // The rewrite it protected cannot be pending: a rewrite keeps the
    // file's identity and its head, and nothing else replaces the file
    // while a record is there but a user or another program, whose file
    // it now is.
    warnings->push_back("removed " + record + ": " + target +
                        (others_link ? " is a link that belongs to another user, not the file "
                                       "it was made for"
                                     : " is no longer the file it was made for"));
    return RemoveDurably(os, record);
  }
  RETURN_IF_ERROR(CheckRemovable(os, record));
  // Both opens check, on the open file, that it is the one the record
  // names.
  // Without the new end's part, the new end may be part-way.
  bool done = false;
  if (parsed.written) RETURN_IF_ERROR(HasNewEnd(os, target, file.link, file, parsed, &done));
  if (!done) {
    RETURN_IF_ERROR(WriteTail(os, target, file.link, file, parsed.offset, parsed.old_tail));
  }
  return RemoveDurably(os, record);
}
