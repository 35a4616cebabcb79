// The handle holders of platform.h, the same on every platform.
#include "common/os/platform.h"

namespace platform {

Status File::Close() {
  if (handle_ == kNoHandle) return Status();
  const Handle handle = handle_;
  handle_ = kNoHandle;
  return os_->Close(handle);
}

void File::CloseIgnoringError() {
  // See the header: nothing that a failed close could report is kept.
  Close();
}

void File::CloseWithoutWaiting() {
  if (handle_ == kNoHandle) return;
  const Handle handle = handle_;
  handle_ = kNoHandle;
  os_->CloseWithoutWaiting(handle);
}

Status DirectoryLock::Acquire(const std::string& dir, std::chrono::milliseconds wait) {
  return os_->LockFolder(dir, wait, &handle_);
}

void DirectoryLock::Release() {
  if (handle_ != kNoHandle) {
    os_->UnlockFolder(handle_);
    handle_ = kNoHandle;
  }
}

}  // namespace platform
