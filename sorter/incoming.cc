#include "sorter/incoming.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base/file_names.h"
#include "common/durable/checksum.h"
#include "common/durable/durable_file.h"
#include "common/durable/run_journal.h"
#include "common/run/program.h"

using platform::FileInfo;
using platform::FileKind;

namespace {

Status LeftForTheNextRun(const std::string& path, const char* why,
                         Status::Code code = Status::Code::kIoError) {
  return Status::Error("left for the next run:", path, why, code);
}

}  // namespace

Status IncomingList::Take(const std::string& dir, bool* present,
                          std::vector<std::string>* warnings) {
  *present = false;
  dir_ = dir;
  incoming_path_ = platform::JoinPath(dir, kIncomingList);
  taken_path_ = platform::JoinPath(dir, kTakenList);
  bool taken = false;
  RETURN_IF_ERROR(FindTakenList(&taken, warnings));
  if (!taken) RETURN_IF_ERROR(TakeFromIncoming(&taken, warnings));
  if (!taken) return Status();
  Status status;
  try {
    status = OpenAndRead(warnings, present);
  } catch (const std::bad_alloc&) {
    std::vector<Round>().swap(rounds_);
    status = OutOfMemory("reading", from_incoming_ ? incoming_path_ : taken_path_);
  }
  if (!status.ok()) return status.With(PutBack());
  return Status();
}

// A list under the taken name is one that an interrupted run took, unless
// it is not a list at all (planted, or left by something else), or giving
// it back was stopped half-way, after the link and before the removal of
// the taken name, or that removal failed (RenameWithoutReplacing): then the
// list is in place, and the second name goes.
Status IncomingList::FindTakenList(bool* taken, std::vector<std::string>* warnings) {
  *taken = false;
  FileInfo left;
  RETURN_IF_ERROR(os_->Stat(taken_path_, &left));
  if (left.kind == FileKind::kAbsent && !left.link) return Status();
  if (!MayBeATakenList(left)) {
    warnings->push_back("removed " + taken_path_ + ": it is not a list that a run took");
    RETURN_IF_ERROR(RemoveName(*os_, taken_path_));
    return os_->SyncFolder(dir_);
  }
  FileInfo incoming;
  RETURN_IF_ERROR(os_->Stat(incoming_path_, &incoming));
  if (!left.link && !incoming.link && incoming.kind == FileKind::kRegular &&
      platform::IsSameFile(left, incoming)) {
    RETURN_IF_ERROR(RemoveName(*os_, taken_path_));
    return os_->SyncFolder(dir_);
  }
  *taken = true;
  return Status();
}

Status IncomingList::TakeFromIncoming(bool* taken, std::vector<std::string>* warnings) {
  FileInfo named;
  RETURN_IF_ERROR(os_->Stat(incoming_path_, &named));
  if (!platform::IsVisibleRegularFile(named)) return Status();
  if (!named.link_owned_by_me_or_root) {
    warnings->push_back("ignored " + incoming_path_ +
                        ": it is a link that belongs to another user");
    return Status();
  }
  // The taken name is the programs' own, so the rename may fall back on a
  // look and a replace where nothing better is offered.
  Status moved = RenameToOwnName(*os_, incoming_path_, taken_path_);
  if (moved.IsNotFound()) return Status();  // gone meanwhile
  if (moved.IsBusy()) {
    // Windows: a writer that holds the list does not let it be renamed.
    return LeftForTheNextRun(incoming_path_, "another program still has it open",
                             Status::Code::kBusy);
  }
  RETURN_IF_ERROR(moved);
  from_incoming_ = true;
  *taken = true;
  return Status();
}

Status IncomingList::OpenAndRead(std::vector<std::string>* warnings, bool* present) {
  const std::string& shown = from_incoming_ ? incoming_path_ : taken_path_;
  FileInfo named;
  RETURN_IF_ERROR(os_->Stat(taken_path_, &named));
  if (named.kind != FileKind::kRegular) {
    return LeftForTheNextRun(shown, "it was replaced while it was taken");
  }
  if (named.link && !named.link_owned_by_me_or_root) {
    warnings->push_back("ignored " + shown + ": it is a link that belongs to another user");
    return LeftForTheNextRun(shown, "it was replaced while it was taken");
  }
  // A link is followed only when the look above found one of trust; the
  // open file is then checked to be the file that was looked at (under the
  // same name, so identities compare).
  Status opened = os_->OpenForReadingAndFlushing(taken_path_, /*follow=*/named.link,
                                                 source_.out());
  if (opened.IsBusy()) {
    return LeftForTheNextRun(shown, "another program still has it open", Status::Code::kBusy);
  }
  RETURN_IF_ERROR(opened);
  Writers writers = Writers::kNone;
  RETURN_IF_ERROR(LeaseOrLookForWriters(*os_, source_, &writers));
  if (writers == Writers::kHolding) {
    return LeftForTheNextRun(shown, "another program still has it open", Status::Code::kBusy);
  }
  leased_ = writers == Writers::kNone;
  rounds_.emplace_back();
  RETURN_IF_ERROR(ReadOpenFile(*os_, source_, shown, &rounds_.back().text, &source_info_));
  if (!platform::IsSameFile(named, source_info_)) {
    return LeftForTheNextRun(shown, "it was replaced while it was opened");
  }
  *present = true;
  return Status();
}

Status IncomingList::PutBack() {
  source_.CloseIgnoringError();
  copy_.CloseIgnoringError();
  // A list of an interrupted run's, or of late writes, is at home under the
  // taken name.
  if (!from_incoming_) return Status();
  from_incoming_ = false;
  // Not RenameToOwnName: CProxies.txt is the checker's name, which it may
  // give to a new list at any moment.
  Status back = RenameWithoutReplacing(*os_, taken_path_, incoming_path_);
  if (back.ok()) return Status();
  if (back.IsExists()) {
    return Status::Error("kept", taken_path_,
                         "a new list took the name CProxies.txt; the next run sorts this one first");
  }
  if (back.IsNotSupported()) {
    return Status::Error("kept", taken_path_,
                         "this file system cannot give back a name without replacing; the next "
                         "run sorts it first");
  }
  return back;
}

Status IncomingList::TakeLateWrites(bool* present) {
  *present = false;
  // Whatever happens now, the list taken from CProxies.txt has its commit.
  from_incoming_ = false;
  copy_.CloseIgnoringError();
  late_round_ = false;
  bool written = false;
  RETURN_IF_ERROR(WrittenSinceRead(&written));
  if (!written) return Status();
  RETURN_IF_ERROR(WaitUntilWritersAreDone());
  bool late = false;
  RETURN_IF_ERROR(ReadLateWrites(&late));
  if (!late) return Status();
  // Under a temporary name first: whatever a later run finds under the
  // taken name is a whole list.
  RETURN_IF_ERROR(WriteNewFileLike(*os_, platform::JoinPath(dir_, kLateListTemporary),
                                   taken_path_, text(), source_info_));
  RETURN_IF_ERROR(OpenLateCopy());
  *present = true;
  return Status();
}

// With a lease, a program that opened the file since is told by the
// lease; without, by a change of size or time within kQuietTime (looked at
// at once when the run's waiting is used up).
Status IncomingList::WrittenSinceRead(bool* written) {
  if (leased_) {
    bool held = false;
    RETURN_IF_ERROR(os_->LeaseStillHeld(source_.get(), &held));
    *written = !held;
    return Status();
  }
  wait_->Pause(WriterWait::kQuietTime);
  FileInfo now;
  RETURN_IF_ERROR(os_->StatHandle(source_.get(), &now));
  *written = now.size != source_info_.size || now.modified_ns != source_info_.modified_ns;
  return Status();
}

// With a lease, the programs waiting for it are let in, and the lease is
// taken again once they have closed the file; without, the file must stay
// quiet for kQuietTime.
Status IncomingList::WaitUntilWritersAreDone() {
  const Status outlasted = Status::Error(
      "stopped waiting for another program to close", taken_path_,
      "it opened the list while it was sorted and still has it open; what it writes now is "
      "not sorted");
  if (leased_) {
    RETURN_IF_ERROR(os_->EndLease(source_.get()));
    leased_ = false;
    for (;;) {
      if (!wait_->Pause(WriterWait::kPoll)) return outlasted;
      Writers writers = Writers::kNone;
      RETURN_IF_ERROR(LeaseOrLookForWriters(*os_, source_, &writers));
      if (writers == Writers::kNone) {
        leased_ = true;
        return Status();
      }
      if (writers == Writers::kNoLease) break;
    }
  }
  for (;;) {
    FileInfo then;
    RETURN_IF_ERROR(os_->StatHandle(source_.get(), &then));
    Quiet quiet = Quiet::kChanged;
    RETURN_IF_ERROR(StaysQuiet(*os_, source_, then, wait_, &quiet));
    if (quiet == Quiet::kQuiet) return Status();
    if (quiet == Quiet::kOutOfTime) return outlasted;
  }
}

namespace {

// The bytes compared at a time with what was sorted.
constexpr size_t kComparePart = size_t{1} << 20;

}  // namespace

Status IncomingList::ReadFailed(const Status& status) const {
  return Status::Error("cannot read", taken_path_, status.reason(), status.code());
}

// Whether the file holds `bytes` at `*offset`, which moves past them.
// `buffer` is room for the file's bytes, a part at a time.
Status IncomingList::HoldsAt(std::string_view bytes, uint64_t* offset, std::string* buffer,
                             bool* holds) {
  *holds = false;
  while (!bytes.empty()) {
    size_t got = 0;
    const size_t want = std::min(bytes.size(), buffer->size());
    Status status = os_->ReadAt(source_.get(), *offset, &(*buffer)[0], want, &got);
    if (!status.ok()) return ReadFailed(status);
    if (got == 0 || std::memcmp(buffer->data(), bytes.data(), got) != 0) return Status();
    bytes.remove_prefix(got);
    *offset += got;
  }
  *holds = true;
  return Status();
}

// Whether the file still starts with the bytes of every round, each part
// read and compared in turn, so that they are never held twice.
Status IncomingList::StillStartsWithRounds(uint64_t* sorted, bool* same) {
  *sorted = 0;
  *same = false;
  std::string buffer(kComparePart, '\0');
  for (const Round& round : rounds_) {
    if (round.after_lf) {
      RETURN_IF_ERROR(HoldsAt("\n", sorted, &buffer, same));
      if (!*same) return Status();
    }
    RETURN_IF_ERROR(HoldsAt(round.text, sorted, &buffer, same));
    if (!*same) return Status();
  }
  *same = true;
  return Status();
}

// Everything from `offset` to the file's end, `size` bytes in all when it
// was looked at.
Status IncomingList::ReadFrom(uint64_t offset, uint64_t size, std::string* rest) {
  rest->clear();
  if (size > offset) rest->resize(static_cast<size_t>(size - offset));
  size_t used = 0;
  for (;;) {
    if (used == rest->size()) rest->resize(rest->size() < 4096 ? 4096 : rest->size() * 2);
    size_t got = 0;
    Status status =
        os_->ReadAt(source_.get(), offset + used, &(*rest)[used], rest->size() - used, &got);
    if (!status.ok()) return ReadFailed(status);
    if (got == 0) break;
    used += got;
  }
  rest->resize(used);
  return Status();
}

// What the file holds now after the bytes sorted: when it still starts
// with them, the rest (less an LF that ends a CR already sorted) is a new
// round; when it was cut or rewritten, all of it, in place of the rounds
// before. `*late`: whether that is any bytes at all.
Status IncomingList::ReadLateWrites(bool* late) {
  *late = false;
  FileInfo now_info;
  Status status = os_->StatHandle(source_.get(), &now_info);
  if (!status.ok()) return ReadFailed(status);
  uint64_t sorted = 0;
  bool same = false;
  RETURN_IF_ERROR(StillStartsWithRounds(&sorted, &same));
  if (same) {
    Round round;
    RETURN_IF_ERROR(ReadFrom(sorted, now_info.size, &round.text));
    const std::string& last = rounds_.back().text;
    if (!last.empty() && last.back() == '\r' && !round.text.empty() && round.text[0] == '\n') {
      round.after_lf = true;
      round.text.erase(0, 1);
    }
    *late = !round.text.empty();
    if (*late) rounds_.push_back(std::move(round));
  } else {
    std::vector<Round>().swap(rounds_);
    rounds_.emplace_back();
    RETURN_IF_ERROR(ReadOpenFile(*os_, source_, taken_path_, &rounds_.back().text, &now_info));
    *late = !rounds_.back().text.empty();
  }
  source_info_ = now_info;
  return Status();
}

uint32_t IncomingList::CheckOf(const Round& round) {
  if (!round.checked) {
    round.check = Crc32cOnThreads(round.text);
    round.checked = true;
  }
  return round.check;
}

uint32_t IncomingList::TextCheck() const { return CheckOf(rounds_.back()); }

void IncomingList::SortedBytes(uint64_t* size, uint32_t* check) const {
  *size = 0;
  *check = 0;
  for (const Round& round : rounds_) {
    if (round.after_lf) {
      *check = Crc32c("\n", *check);
      ++*size;
    }
    *check = Crc32cOfBoth(*check, CheckOf(round), round.text.size());
    *size += round.text.size();
  }
}

Status IncomingList::OpenLateCopy() {
  RETURN_IF_ERROR(os_->OpenForReadingAndFlushing(taken_path_, /*follow=*/false, copy_.out()));
  Status status = os_->StatHandle(copy_.get(), &late_info_);
  if (!status.ok()) return Status::Error("cannot look at", taken_path_, status.reason());
  late_round_ = true;
  return Status();
}

void IncomingList::Close() {
  source_.CloseIgnoringError();
  copy_.CloseIgnoringError();
}

void IncomingList::ReleaseTexts(BackgroundRelease* release) {
  for (Round& round : rounds_) release->Release(&round.text);
}
