#include "sorter/incoming.h"

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"

using platform::FileInfo;

namespace {

Status StillBeingWritten(const std::string& path, const char* why) {
  return Status::Error("left for the next run:", path, why);
}

}  // namespace

Status IncomingList::Read(const std::string& dir, bool* present,
                          std::vector<std::string>* warnings) {
  path_ = platform::JoinPath(dir, kIncomingList);
  *present = false;
  FileInfo named;
  RETURN_IF_ERROR(os_->Stat(path_, &named));
  if (!platform::IsVisibleRegularFile(named)) return Status();
  if (!named.owned_by_me_or_root) {
    warnings->push_back("ignored " + path_ + ": it is a link that belongs to another user");
    return Status();
  }
  // A link is followed only when the look above found one of trust; the
  // open file is then checked to be the file that was looked at.
  RETURN_IF_ERROR(os_->OpenForReading(path_, /*follow=*/named.link, file_.out()));
  Status lease = os_->LeaseForWriting(file_.get());
  if (lease.ok()) {
    leased_ = true;
  } else if (!lease.IsNotFound()) {
    return StillBeingWritten(path_, "another program still has it open");
  }
  RETURN_IF_ERROR(ReadOpenFile(*os_, file_, path_, &text_, &info_));
  if (!platform::IsSameFile(named, info_)) return StillBeingWritten(path_, "it was replaced while it was opened");
  *present = true;
  return Status();
}

Status IncomingList::CheckLease() const {
  if (!leased_) return Status();
  bool held = false;
  RETURN_IF_ERROR(os_->LeaseStillHeld(file_.get(), &held));
  if (!held) return StillBeingWritten(path_, "another program opened it during the run");
  return Status();
}

Status IncomingList::CheckUnchanged() const {
  RETURN_IF_ERROR(CheckLease());
  FileInfo now;
  Status status = os_->StatHandle(file_.get(), &now);
  if (!status.ok()) return Status::Error("cannot look at", path_, status.reason());
  FileInfo named;
  RETURN_IF_ERROR(os_->Stat(path_, &named));
  if (!platform::IsUnchanged(now, info_)) return StillBeingWritten(path_, "it was written to during the run");
  if (!platform::IsUnchanged(named, info_)) return StillBeingWritten(path_, "it was replaced during the run");
  return Status();
}
