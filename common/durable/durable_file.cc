#include "common/durable/durable_file.h"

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

// Reads the whole open file into `*contents`, `expected` bytes long when
// it was looked at.
Status ReadRest(Platform& os, const File& file, uint64_t expected, const std::string& path,
                std::string* contents) {
  contents->clear();
  // A buffer that is too small goes before a larger one is made, so that
  // the two are never held at once.
  if (contents->capacity() < expected + 1) std::string().swap(*contents);
  contents->resize(static_cast<size_t>(expected) + 1);
  size_t used = 0;
  if (expected >= kReadInParallelFrom) {
    bool whole = false;
    Status status = ReadInParallel(os, file, &(*contents)[0], static_cast<size_t>(expected),
                                   &whole);
    if (!status.ok()) return WithPath(status, "cannot read", path);
    // A file that shrank meanwhile is read again from the start, below.
    if (whole) used = static_cast<size_t>(expected);
  }
  // The rest, and whatever was added since the size was read.
  for (;;) {
    if (used == contents->size()) contents->resize(contents->size() * 2);
    size_t got = 0;
    Status status = os.ReadAt(file.get(), used, &(*contents)[used], contents->size() - used, &got);
    if (!status.ok()) return WithPath(status, "cannot read", path);
    if (got == 0) break;
    used += got;
  }
  contents->resize(used);
  return Status();
}

}  // namespace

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

Status WriteNewFileLike(Platform& os, const std::string& path, std::string_view data,
                        const FileInfo& like) {
  File file(&os);
  RETURN_IF_ERROR(os.CreateExclusive(path, /*shared=*/true, file.out()));
  Status status = os.CopyAttributes(file.get(), like);
  if (status.ok()) status = os.Write(file.get(), data);
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (status.ok()) status = os.SyncFolder(platform::ParentOf(path));
  if (!status.ok()) {
    file.CloseIgnoringError();
    const Status failed = WithPath(status, "cannot write", path);
    return failed.With(RemoveIfPresent(os, path));
  }
  return Status();
}

namespace {

// Writes `data` into `temporary`, made afresh (a name left there, or
// planted, is removed, never followed) with the attributes that `like`
// describes, flushes it, renames it to `target` (over it when `replace`)
// and flushes the folder of `target`. On failure the temporary file is
// removed. Messages tell `action` and `path`.
Status WriteThroughTemporary(Platform& os, const std::string& temporary, bool shared,
                             std::string_view data, const FileInfo& like,
                             const std::string& target, bool replace, const char* action,
                             const std::string& path) {
  RETURN_IF_ERROR(RemoveIfPresent(os, temporary));
  File file(&os);
  RETURN_IF_ERROR(os.CreateExclusive(temporary, shared, file.out()));
  Status status = os.CopyAttributes(file.get(), like);
  if (status.ok()) status = os.Write(file.get(), data);
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (status.ok()) {
    status = replace ? os.Rename(temporary, target, /*replace=*/true)
                     : RenameToOwnName(os, temporary, target);
  }
  if (!status.ok()) {
    file.CloseIgnoringError();
    return WithPath(status, action, path).With(RemoveIfPresent(os, temporary));
  }
  status = os.SyncFolder(platform::ParentOf(target));
  if (!status.ok()) return WithPath(status, "cannot flush the folder of", path);
  return Status();
}

}  // namespace

Status ReplaceFileContents(Platform& os, const std::string& path, std::string_view data) {
  std::string target;
  RETURN_IF_ERROR(os.ResolveLinks(path, &target));
  FileInfo original;
  RETURN_IF_ERROR(os.Stat(target, &original));
  if (original.kind != FileKind::kRegular) {
    return Status::Error("cannot rewrite", path, "not a regular file");
  }
  return WriteThroughTemporary(os, RewriteTemporaryFor(target), /*shared=*/false, data,
                               original, target, /*replace=*/true, "cannot rewrite", path);
}

Status CopyToNewFile(Platform& os, std::string_view contents, const FileInfo& like,
                     const std::string& to) {
  FileInfo existing;
  RETURN_IF_ERROR(os.Stat(to, &existing));
  if (existing.kind != FileKind::kAbsent || existing.link) {
    return Status::Error("cannot create", to, "the name is taken", Status::Code::kExists);
  }
  // The copy is never more widely readable than the file it copies. Both
  // programs work under the folder's lock, so nothing of theirs takes the
  // name `to` between the look above and the rename.
  return WriteThroughTemporary(os, CopyTemporaryIn(platform::ParentOf(to)), /*shared=*/true,
                               contents, like, to, /*replace=*/false, "cannot copy to", to);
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
  Status removed = os.Remove(from);
  if (!removed.ok()) {
    // Back to the one name it had, so that the failed move changed nothing.
    return WithPath(removed, "cannot rename", from).With(os.Remove(to));
  }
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
                      const std::string& to) {
  Status status = os.Sync(opened.get());
  if (!status.ok()) return WithPath(status, "cannot flush", from);
  status = RenameToOwnName(os, from, to);
  if (status.IsExists()) return WithPath(status, "cannot create", to);
  if (!status.ok()) return status;
  status = os.SyncFolder(platform::ParentOf(to));
  if (status.ok()) status = os.SyncFolder(platform::ParentOf(from));
  if (!status.ok()) return WithPath(status, "cannot flush the folder of", to);
  return Status();
}

// The old name of a file that was copied goes, flushed.
Status RemoveCopied(Platform& os, const std::string& from) {
  RETURN_IF_ERROR(os.Remove(from));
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
                     std::string_view contents, const FileInfo& info, const std::string& to) {
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(from, &named));
  if (MovesWhole(named)) {
    Status moved = MoveByRenaming(os, from, opened, to);
    if (moved.code() != Status::Code::kCrossDevice) return moved;
  }
  RETURN_IF_ERROR(CopyToNewFile(os, contents, info, to));
  return RemoveCopied(os, from);
}

Status RemoveIfPresent(Platform& os, const std::string& path) {
  // Looked at first, so that a folder with nothing to remove sees no
  // writing call at all.
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.kind == FileKind::kAbsent && !info.link) return Status();
  Status status = os.Remove(path);
  if (status.IsNotFound()) return Status();
  return status;
}
