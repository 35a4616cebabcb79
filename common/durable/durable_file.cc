#include "common/durable/durable_file.h"

#include "common/parallel/parallel_read.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

std::string RewriteTemporaryFor(const std::string& target) {
  return target + ".rewrite-tmp";
}

std::string ToBeDeletedNameFor(const std::string& path) { return path + ".archived-tmp"; }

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

Status WriteNewFileDurably(Platform& os, const std::string& path, std::string_view data) {
  File file(&os);
  RETURN_IF_ERROR(os.CreateExclusive(path, /*shared=*/false, file.out()));
  Status status = os.Write(file.get(), data);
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
  if (status.ok()) status = os.Rename(temporary, target, replace);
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

// Whether `now` (through a link, if it is one) is still the file that
// `read` describes, unchanged.
bool SameFileAsRead(const FileInfo& now, const FileInfo& read) {
  return now.kind == FileKind::kRegular && platform::IsUnchanged(now, read);
}

}  // namespace

Status MoveToNewFile(Platform& os, const std::string& from, const File& opened,
                     std::string_view contents, const FileInfo& info, const std::string& to) {
  // Another program may give the name `from` to a new file at any moment
  // (a checker that writes a list elsewhere and renames it into place):
  // only the file that was read is moved or deleted, and the copy is made
  // from the bytes that were read.
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(from, &named));
  bool from_is_ours = SameFileAsRead(named, info);
  // Only a plain file with no other name moves: a link would move in place
  // of the bytes it names, and another name would still reach them.
  if (from_is_ours && !named.link && named.links == 1) {
    // A rename flushes no data: the bytes go to the disk first.
    Status status = os.Sync(opened.get());
    if (!status.ok()) return WithPath(status, "cannot flush", from);
    status = os.Rename(from, to, /*replace=*/false);
    if (status.ok()) {
      FileInfo moved;
      status = os.Stat(to, &moved);
      if (status.ok() && !SameFileAsRead(moved, info)) {
        // The name changed hands just before the rename: the newcomer goes
        // back, and the copy below archives what was read.
        status = os.Rename(to, from, /*replace=*/false);
        if (!status.ok()) return WithPath(status, "cannot put back", from);
        from_is_ours = false;
      } else {
        if (status.ok()) status = os.SyncFolder(platform::ParentOf(to));
        if (status.ok()) status = os.SyncFolder(platform::ParentOf(from));
        if (!status.ok()) return WithPath(status, "cannot flush the folder of", to);
        return Status();
      }
    } else if (status.IsExists()) {
      return WithPath(status, "cannot create", to);
    }
    // Another file system, or one that cannot rename without replacing:
    // the copy below does it. Any other failure is met again, and
    // reported, by the copy.
  }
  RETURN_IF_ERROR(CopyToNewFile(os, contents, info, to));
  if (!from_is_ours) return Status();  // the newcomer stays
  // The file is first renamed aside, which fixes what the name holds, and
  // deleted only when that is the file that was read.
  const std::string aside = ToBeDeletedNameFor(from);
  Status status = os.Rename(from, aside, /*replace=*/false);
  if (status.IsNotFound()) return Status();
  RETURN_IF_ERROR(status);
  FileInfo set_aside;
  RETURN_IF_ERROR(os.Stat(aside, &set_aside));
  if (!SameFileAsRead(set_aside, info)) {
    RETURN_IF_ERROR(os.Rename(aside, from, /*replace=*/false));
    return Status();
  }
  RETURN_IF_ERROR(os.Remove(aside));
  status = os.SyncFolder(platform::ParentOf(from));
  if (!status.ok()) return WithPath(status, "cannot flush the folder of", from);
  return Status();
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
