#include "sorter/incoming.h"

#include <new>

#include "common/base/file_names.h"
#include "common/durable/durable_file.h"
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
    std::string().swap(source_text_);
    status = OutOfMemory("reading", from_incoming_ ? incoming_path_ : taken_path_);
  }
  if (!status.ok()) return status.With(PutBack());
  return Status();
}

// A list under the taken name is one that an interrupted run took, unless
// it is not a list at all (planted, or left by something else), or giving
// it back was stopped half-way, after the link and before the removal of
// the taken name (RenameWithoutReplacing): then the list is in place, and
// the second name goes.
Status IncomingList::FindTakenList(bool* taken, std::vector<std::string>* warnings) {
  *taken = false;
  FileInfo left;
  RETURN_IF_ERROR(os_->Stat(taken_path_, &left));
  if (left.kind == FileKind::kAbsent && !left.link) return Status();
  if (left.kind != FileKind::kRegular || (left.link && !left.link_owned_by_me_or_root)) {
    warnings->push_back("removed " + taken_path_ + ": it is not a list that a run took");
    RETURN_IF_ERROR(os_->Remove(taken_path_));
    return os_->SyncFolder(dir_);
  }
  FileInfo incoming;
  RETURN_IF_ERROR(os_->Stat(incoming_path_, &incoming));
  if (!left.link && !incoming.link && incoming.kind == FileKind::kRegular &&
      platform::IsSameFile(left, incoming)) {
    RETURN_IF_ERROR(os_->Remove(taken_path_));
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
  RETURN_IF_ERROR(ReadOpenFile(*os_, source_, shown, &source_text_, &source_info_));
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
  std::string().swap(late_text_);
  bool written = false;
  RETURN_IF_ERROR(WrittenSinceRead(&written));
  if (!written) return Status();
  RETURN_IF_ERROR(WaitUntilWritersAreDone());
  std::string late;
  RETURN_IF_ERROR(ReadLateWrites(&late));
  if (late.empty()) return Status();
  RETURN_IF_ERROR(WriteNewFileLike(*os_, taken_path_, late, source_info_));
  late_text_ = std::move(late);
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

// The file's bytes now, after the ones sorted: when it still starts with
// them, the rest (less an LF that ends a CR already sorted); when it was
// cut or rewritten, all of it.
Status IncomingList::ReadLateWrites(std::string* late) {
  std::string now;
  FileInfo now_info;
  RETURN_IF_ERROR(ReadOpenFile(*os_, source_, taken_path_, &now, &now_info));
  const size_t sorted = source_text_.size();
  size_t from = 0;
  if (now.size() >= sorted && now.compare(0, sorted, source_text_) == 0) {
    from = sorted;
    if (sorted > 0 && source_text_.back() == '\r' && from < now.size() && now[from] == '\n') {
      ++from;
    }
  }
  late->assign(now, from, std::string::npos);
  source_text_ = std::move(now);
  source_info_ = now_info;
  return Status();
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
