#include "sorter/writer_wait.h"

#include "common/base/file_names.h"

using platform::File;
using platform::FileInfo;
using platform::Platform;

bool WriterWait::Pause(std::chrono::milliseconds duration) {
  if (waited_ + duration > kLongest) return false;
  waited_ += duration;
  os_->Sleep(duration);
  return true;
}

Status LeaseOrLookForWriters(Platform& os, const File& file, Writers* writers) {
  // A lease where the file's writers may be elsewhere (FUSE, a network
  // share) is granted all the same, and says nothing about them.
  bool local = false;
  RETURN_IF_ERROR(os.IsOnLocalDisk(file.get(), &local));
  if (!local) {
    *writers = Writers::kNoLease;
    return Status();
  }
  Status lease = os.LeaseForWriting(file.get());
  if (lease.ok()) {
    *writers = Writers::kNone;
  } else if (lease.IsBusy()) {
    *writers = Writers::kHolding;
  } else if (lease.IsNotSupported()) {
    *writers = Writers::kNoLease;
  } else {
    return lease;
  }
  return Status();
}

namespace {

// Size and time alike: as far as a look tells, nobody wrote. Identities
// are left out: a rename may change them (FAT), and the handle names one
// file anyway.
bool SameSizeAndTime(const FileInfo& now, const FileInfo& then) {
  return now.size == then.size && now.modified_ns == then.modified_ns;
}

// Whether another program holds the list at `path` (`*held`). Anything the
// run would not take as a list (missing, a pipe, a folder, another user's
// link) holds nothing to wait for; a list that cannot be opened for
// another reason is left to the run, which reports it.
Status LookForWriter(Platform& os, const std::string& path, WriterWait* wait, bool* held) {
  *held = false;
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(path, &named));
  if (named.kind != platform::FileKind::kRegular) return Status();
  if (named.link && !named.link_owned_by_me_or_root) return Status();
  File file(&os);
  Status opened = os.OpenForReading(path, /*follow=*/named.link, file.out());
  if (opened.IsBusy()) *held = true;  // Windows: a writer shares nothing
  if (!opened.ok()) return Status();
  Writers writers = Writers::kNone;
  if (!LeaseOrLookForWriters(os, file, &writers).ok()) return Status();
  if (writers == Writers::kHolding) *held = true;
  if (writers == Writers::kNoLease) {
    FileInfo then;
    if (!os.StatHandle(file.get(), &then).ok()) return Status();
    Quiet quiet = Quiet::kChanged;
    if (!StaysQuiet(os, file, then, wait, &quiet).ok()) return Status();
    *held = quiet != Quiet::kQuiet;
  }
  // Closing gives up the lease: the look changed nothing.
  return Status();
}

}  // namespace

Status StaysQuiet(Platform& os, const File& file, const FileInfo& then, WriterWait* wait,
                  Quiet* quiet) {
  *quiet = Quiet::kOutOfTime;
  if (!wait->Pause(WriterWait::kQuietTime)) return Status();
  FileInfo now;
  RETURN_IF_ERROR(os.StatHandle(file.get(), &now));
  *quiet = SameSizeAndTime(now, then) ? Quiet::kQuiet : Quiet::kChanged;
  return Status();
}

Status WaitForWriter(Platform& os, const std::string& dir, WriterWait* wait) {
  for (;;) {
    FileInfo taken;
    RETURN_IF_ERROR(os.Stat(platform::JoinPath(dir, kTakenList), &taken));
    const std::string path =
        platform::JoinPath(dir, taken.kind == platform::FileKind::kRegular ? kTakenList
                                                                            : kIncomingList);
    bool held = false;
    RETURN_IF_ERROR(LookForWriter(os, path, wait, &held));
    if (!held) return Status();
    if (!wait->Pause(WriterWait::kPoll)) {
      return Status::Error("left for the next run:", path,
                           "another program still has it open after 3 minutes",
                           Status::Code::kBusy);
    }
  }
}
