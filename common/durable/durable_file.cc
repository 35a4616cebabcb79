#include "common/durable/durable_file.h"

#include <exception>
#include <new>

#include "common/parallel/parallel_read.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

std::string RewriteTemporaryFor(const std::string& target) {
  return target + ".rewrite-tmp";
}

std::string CopyTemporaryIn(const std::string& folder) {
  return platform::JoinPath(folder, "partial-copy.tmp");
}

namespace {

// The error of a primitive on an open file, told with the file's name.
Status WithPath(const Status& status, const char* action, const std::string& path) {
  return Status::Error(action, path, status.reason(), status.code());
}

// Grows `*contents` to `size` bytes without filling them first (filling
// hundreds of megabytes with zeros, on one thread, would cost more than
// reading them) and lets `fill(bytes)` write them; `fill` returns how many
// of them it wrote, which becomes the new size. What `fill` throws comes
// out once the string is whole again.
template <typename Fill>
void FillWithoutZeroing(std::string* contents, size_t size, Fill fill) {
  std::exception_ptr failure;
  contents->resize_and_overwrite(size, [&](char* bytes, size_t) -> size_t {
    try {
      return fill(bytes);
    } catch (...) {
      failure = std::current_exception();
      return 0;
    }
  });
  if (failure != nullptr) std::rethrow_exception(failure);
}

// Reads the open file from `used` on into `*contents`, which holds the
// bytes before it, until the file ends.
Status ReadToEnd(Platform& os, const File& file, const std::string& path, size_t used,
                 std::string* contents) {
  constexpr size_t kLeast = 64 << 10;
  for (;;) {
    size_t room = contents->capacity() - used;
    if (room == 0) room = used > kLeast ? used : kLeast;
    Status status;
    size_t got = 0;
    FillWithoutZeroing(contents, used + room, [&](char* bytes) {
      status = os.ReadAt(file.get(), used, bytes + used, room, &got);
      return used + (status.ok() ? got : 0);
    });
    if (!status.ok()) return WithPath(status, "cannot read", path);
    if (got == 0) return Status();
    used += got;
  }
}

// Makes room for `size` bytes in the empty `*contents`, and for a quarter
// more where the address space allows: a buffer read into again (the
// deduplicator's, from list to list) then takes a somewhat larger file
// without being made anew. A new buffer costs more than its size: its
// pages are cleared and mapped as they are first touched, and the old
// one's unmapped. Room that is never touched takes no memory.
void ReserveWithRoom(size_t size, std::string* contents) {
  try {
    contents->reserve(size <= contents->max_size() / 5 * 4 ? size + size / 4 : size);
  } catch (const std::bad_alloc&) {
    contents->reserve(size);
  }
}

// Reads the whole open file into `*contents`, `expected` bytes long when
// it was looked at.
Status ReadRest(Platform& os, const File& file, uint64_t expected, const std::string& path,
                std::string* contents) {
  contents->clear();
  // A buffer that is too small goes before a larger one is made, so that
  // the two are never held at once. One byte more than expected lets the
  // read that finds the end need no larger buffer.
  if (contents->capacity() < expected + 1) {
    std::string().swap(*contents);
    ReserveWithRoom(static_cast<size_t>(expected) + 1, contents);
  }
  size_t used = 0;
  if (expected >= kReadInParallelFrom) {
    Status status;
    FillWithoutZeroing(contents, static_cast<size_t>(expected), [&](char* bytes) {
      bool whole = false;
      status = ReadInParallel(os, file, bytes, static_cast<size_t>(expected), &whole);
      // A file that shrank meanwhile is read again from the start, below.
      used = status.ok() && whole ? static_cast<size_t>(expected) : 0;
      return used;
    });
    if (!status.ok()) return WithPath(status, "cannot read", path);
  }
  // The rest, and whatever was added since the size was read.
  return ReadToEnd(os, file, path, used, contents);
}

}  // namespace

Status OpenAsLookedAt(Platform& os, const std::string& path, bool follow,
                      const FileInfo& named, File* file, bool* same) {
  *same = false;
  RETURN_IF_ERROR(os.OpenForReading(path, follow, file->out()));
  FileInfo opened;
  const Status status = os.StatHandle(file->get(), &opened);
  if (!status.ok()) return Status::Error("cannot look at", path, status.reason(), status.code());
  *same = platform::IsSameFile(opened, named);
  return Status();
}

Status ReadOpenFile(Platform& os, const File& file, const std::string& path,
                    std::string* contents, FileInfo* info) {
  Status status = os.StatHandle(file.get(), info);
  if (!status.ok()) return WithPath(status, "cannot read", path);
  if (info->kind != FileKind::kRegular) {
    return Status::Error("cannot read", path, "not a regular file");
  }
  return ReadRest(os, file, info->size, path, contents);
}

Status ReadWholeFile(Platform& os, const std::string& path, bool follow,
                     std::string* contents, FileInfo* info) {
  File file(&os);
  RETURN_IF_ERROR(os.OpenForReading(path, follow, file.out()));
  return ReadOpenFile(os, file, path, contents, info);
}

Status AttributesCopiedAsKept(const Status& copied) {
  return copied.IsNotSupported() ? Status() : copied;
}

namespace {

// Writeback is started each time this much more has been written.
constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

}  // namespace

Status WritebackSteps::Wrote(Platform& os, platform::Handle file, uint64_t bytes) {
  end_ += bytes;
  if (end_ - started_ < kWritebackStep) return Status();
  return StartRest(os, file);
}

Status WritebackSteps::StartRest(Platform& os, platform::Handle file) {
  if (end_ == started_) return Status();
  RETURN_IF_ERROR(os.StartWriteback(file, started_, end_ - started_));
  started_ = end_;
  return Status();
}

Status TemporaryFileWriter::Failed(const Status& status) {
  return Keep(status.ok() ? status : WithPath(status, action_, path_));
}

Status TemporaryFileWriter::Keep(const Status& status) {
  if (!status.ok() && failure_.ok()) failure_ = status;
  return status.ok() ? status : failure_;
}

Status TemporaryFileWriter::Begin(const std::string& temporary, bool shared,
                                  const FileInfo& like, const std::string& target, bool replace,
                                  const char* action, const std::string& path) {
  if (!failure_.ok()) return failure_;
  temporary_ = temporary;
  target_ = target;
  replace_ = replace;
  action_ = action;
  path_ = path;
  RETURN_IF_ERROR(Keep(RemoveIfPresent(os_, temporary_)));
  RETURN_IF_ERROR(Keep(os_.CreateExclusive(temporary_, shared, file_.out())));
  started_ = true;
  return Failed(AttributesCopiedAsKept(os_.CopyAttributes(file_.get(), like)));
}

Status TemporaryFileWriter::BeginRewrite(const std::string& path) {
  if (!failure_.ok()) return failure_;
  std::string target;
  RETURN_IF_ERROR(Keep(os_.ResolveLinks(path, &target)));
  FileInfo original;
  RETURN_IF_ERROR(Keep(os_.Stat(target, &original)));
  if (original.kind != FileKind::kRegular) {
    return Keep(Status::Error("cannot rewrite", path, "not a regular file"));
  }
  return Begin(RewriteTemporaryFor(target), /*shared=*/false, original, target,
               /*replace=*/true, "cannot rewrite", path);
}

Status TemporaryFileWriter::Put(std::string_view part) {
  if (!failure_.ok()) return failure_;
  RETURN_IF_ERROR(Failed(os_.Write(file_.get(), part)));
  return Failed(writeback_.Wrote(os_, file_.get(), part.size()));
}

Status TemporaryFileWriter::Commit() {
  Status status = failure_;
  if (status.ok()) status = Failed(writeback_.StartRest(os_, file_.get()));
  if (status.ok()) status = Failed(os_.Sync(file_.get()));
  if (status.ok()) status = Failed(file_.Close());
  if (status.ok()) {
    status = Failed(replace_ ? os_.Rename(temporary_, target_, /*replace=*/true)
                             : RenameToOwnName(os_, temporary_, target_));
  }
  if (!status.ok()) return Abandon();
  started_ = false;
  named_ = true;
  status = os_.SyncFolder(platform::ParentOf(target_));
  if (!status.ok()) return WithPath(status, "cannot flush the folder of", path_);
  return Status();
}

Status TemporaryFileWriter::Abandon() {
  file_.CloseIgnoringError();
  if (!started_) return failure_;
  started_ = false;
  return failure_.With(RemoveIfPresent(os_, temporary_));
}

Status ReplaceFileContents(Platform& os, const std::string& path, std::string_view data) {
  // A step that fails makes the later ones do nothing, and Commit removes
  // what was made.
  TemporaryFileWriter writer(os);
  writer.BeginRewrite(path);
  writer.Put(data);
  return writer.Commit();
}

Status WriteNewFileLike(Platform& os, const std::string& temporary, const std::string& path,
                        std::string_view data, const FileInfo& like) {
  // As in ReplaceFileContents, Commit returns the first failure.
  TemporaryFileWriter writer(os);
  writer.Begin(temporary, /*shared=*/true, like, path, /*replace=*/false, "cannot write", path);
  writer.Put(data);
  return writer.Commit();
}

Status CopyToNewFile(Platform& os, std::string_view contents, const FileInfo& like,
                     const std::string& to, bool* made) {
  if (made != nullptr) *made = false;
  FileInfo existing;
  RETURN_IF_ERROR(os.Stat(to, &existing));
  if (existing.kind != FileKind::kAbsent || existing.link) {
    return Status::Error("cannot create", to, "the name is taken", Status::Code::kExists);
  }
  // The copy is never more widely readable than the file it copies. Both
  // programs work under the folder's lock, so nothing of theirs takes the
  // name `to` between the look above and the rename.
  // As in ReplaceFileContents, Commit returns the first failure.
  TemporaryFileWriter writer(os);
  // Whether the copy has its name is told however Commit ends, out of
  // memory included (the flush after the rename makes a message): a
  // caller that took a named copy for none would make another.
  struct TellNamed {
    const TemporaryFileWriter& writer;
    bool* made;
    ~TellNamed() {
      if (made != nullptr) *made = writer.named();
    }
  } tell{writer, made};
  writer.Begin(CopyTemporaryIn(platform::ParentOf(to)), /*shared=*/true, like, to,
               /*replace=*/false, "cannot copy to", to);
  writer.Put(contents);
  return writer.Commit();
}

namespace {

// The ways of renaming without replacing where the file system's rename
// cannot refuse to replace (NFS, SMB, FUSE).

// For a name that other programs may take: a hard link refuses a taken
// name as such a rename does, and the removal of the old name finishes the
// move. Where there are links (NFS, SMB with Unix extensions) this keeps
// the move safe against any other program that makes names; it is not for
// a `from` that others may replace between the two steps.
Status RenameByLinking(Platform& os, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(os.Link(from, to));
  Status removed = RemoveName(os, from);
  // Both names are left, as a kill between the two steps leaves them: `to`
  // is a name that others may take, and by now it may name another file
  // (a checker's new list), which removing it would delete. No look at it
  // first would close that gap.
  if (!removed.ok()) return WithPath(removed, "cannot rename", from);
  return Status();
}

// For a name of the programs' own: it is looked at and then replaced.
// Sound because nothing but the programs makes such a name, and they make
// it only under the folder's lock, which both hold for all their work:
// nothing can take the name between the look and the rename. And the one
// rename moves whatever `from` names at that moment, so a `from` that
// another program replaces meanwhile loses nothing (a link and a removal
// would remove the newcomer).
Status RenameAfterLookingUnderLock(Platform& os, const std::string& from,
                                   const std::string& to) {
  FileInfo existing;
  RETURN_IF_ERROR(os.Stat(to, &existing));
  if (existing.kind != FileKind::kAbsent || existing.link) {
    return Status::Error("cannot rename", from, "the name " + to + " is taken",
                         Status::Code::kExists);
  }
  return os.Rename(from, to, /*replace=*/true);
}

// Whether the file that `named` describes moves as a whole: a plain file
// with no other name. A link would move in place of the bytes it names,
// and another name would still reach them.
bool MovesWhole(const FileInfo& named) {
  return named.kind == FileKind::kRegular && !named.link && named.links == 1;
}

// The steps of a move in one rename: the bytes to the disk (a rename
// flushes no data), the rename, then both folders.
Status MoveByRenaming(Platform& os, const std::string& from, const File& opened,
                      const std::string& to, bool* moved) {
  Status status = os.Sync(opened.get());
  if (!status.ok()) return WithPath(status, "cannot flush", from);
  status = RenameToOwnName(os, from, to);
  if (status.IsExists()) return WithPath(status, "cannot create", to);
  if (!status.ok()) return status;
  *moved = true;
  status = os.SyncFolder(platform::ParentOf(to));
  if (status.ok()) status = os.SyncFolder(platform::ParentOf(from));
  if (!status.ok()) return WithPath(status, "cannot flush the folder of", to);
  return Status();
}

// The old name of a file that was copied goes, flushed.
Status RemoveCopied(Platform& os, const std::string& from) {
  RETURN_IF_ERROR(RemoveName(os, from));
  Status status = os.SyncFolder(platform::ParentOf(from));
  if (!status.ok()) return WithPath(status, "cannot flush the folder of", from);
  return Status();
}

}  // namespace

Status RenameWithoutReplacing(Platform& os, const std::string& from, const std::string& to) {
  Status status = os.Rename(from, to, /*replace=*/false);
  if (!status.IsNotSupported()) return status;
  return RenameByLinking(os, from, to);
}

Status RenameToOwnName(Platform& os, const std::string& from, const std::string& to) {
  Status status = os.Rename(from, to, /*replace=*/false);
  if (!status.IsNotSupported()) return status;
  return RenameAfterLookingUnderLock(os, from, to);
}

Status MoveToNewFile(Platform& os, const std::string& from, const File& opened,
                     std::string_view contents, const FileInfo& info, const std::string& to,
                     bool* moved) {
  bool unused = false;
  if (moved == nullptr) moved = &unused;
  *moved = false;
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(from, &named));
  if (MovesWhole(named)) {
    Status renamed = MoveByRenaming(os, from, opened, to, moved);
    if (renamed.code() != Status::Code::kCrossDevice) return renamed;
  }
  RETURN_IF_ERROR(CopyToNewFile(os, contents, info, to, moved));
  return RemoveCopied(os, from);
}

Status RemoveIfPresent(Platform& os, const std::string& path) {
  // Looked at first, so that a folder with nothing to remove sees no
  // writing call at all.
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.kind == FileKind::kAbsent && !info.link) return Status();
  Status status = RemoveName(os, path);
  if (status.IsNotFound()) return Status();
  return status;
}

Status RemoveName(Platform& os, const std::string& path) {
  constexpr int kFirstWaitMs = 5;
  constexpr int kWaits = 8;  // 5 ms, doubling: 1275 ms in all
  Status status = os.Remove(path);
  for (int wait = 0, ms = kFirstWaitMs; status.IsBusy() && wait < kWaits; ++wait, ms *= 2) {
    os.Sleep(std::chrono::milliseconds(ms));
    status = os.Remove(path);
  }
  if (status.IsBusy()) {
    return Status::Error(status.action(), status.path(),
                         status.reason() + "; another program still holds it open");
  }
  return status;
}
