#include "sorter/append.h"

#include <iterator>
#include <new>

#include "common/base/file_names.h"
#include "common/durable/durable_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

namespace {

// The attributes a category file that a run creates is given: the owner
// and group of the folder, so that whichever account runs next (root and
// the folder's owner take turns) can append to it, and the permission bits
// of a category file that is there already, else those it was created
// with.
struct NewListAttributes {
  FileInfo like;
  bool mode_known = false;
};

Status ChooseNewListAttributes(Platform& os, const std::string& dir,
                               NewListAttributes* attributes) {
  FileInfo folder;
  RETURN_IF_ERROR(os.Stat(dir, &folder));
  for (const char* name : kCategoryFiles) {
    FileInfo sibling;
    RETURN_IF_ERROR(os.Stat(platform::JoinPath(dir, name), &sibling));
    if (sibling.kind != FileKind::kRegular) continue;
    attributes->like = sibling;
    attributes->mode_known = true;
    break;
  }
  attributes->like.owner = folder.owner;
  attributes->like.group = folder.group;
  return Status();
}

// Creates the missing category file `path`, empty, with `attributes`, and
// records which file that is in `*entry`, before the undo record is
// written: the rollback then removes this very file only. (The name
// reaches the disk with the undo record's folder flush.)
Status CreateEmpty(Platform& os, const std::string& path, const NewListAttributes& attributes,
                   JournalEntry* entry) {
  File file(&os);
  RETURN_IF_ERROR(os.CreateExclusive(path, /*shared=*/true, file.out()));
  FileInfo info;
  Status status;
  try {
    status = os.StatHandle(file.get(), &info);
    if (status.ok()) {
      FileInfo like = attributes.like;
      if (!attributes.mode_known) like.mode = info.mode;
      status = AttributesCopiedAsKept(os.CopyAttributes(file.get(), like));
    }
    if (status.ok()) status = file.Close();
  } catch (const std::bad_alloc&) {
    // Not yet in the plan, so no rollback knows of it: it goes now.
    file.CloseIgnoringError();
    Status removed = os.Remove(path);
    (void)removed;  // the run fails either way; a file left is empty
    throw;
  }
  if (!status.ok()) {
    // Nothing was written into it, and its identity may not be known: the
    // file made a moment ago goes by its name.
    file.CloseIgnoringError();
    return Status::Error("cannot create", path, status.reason()).With(os.Remove(path));
  }
  entry->created = true;
  entry->device = info.device;
  entry->inode = info.inode;
  return Status();
}

}  // namespace

Status PlanAppends(Platform& os, const std::string& dir, RunJournal* journal) {
  journal->files.clear();
  NewListAttributes attributes;
  RETURN_IF_ERROR(ChooseNewListAttributes(os, dir, &attributes));
  for (const char* name : kCategoryFiles) {
    const std::string path = platform::JoinPath(dir, name);
    FileInfo info;
    RETURN_IF_ERROR(os.Stat(path, &info));
    if (info.link && !info.link_owned_by_me_or_root) {
      return Status::Error("cannot append to", path,
                           "it is a link that belongs to another user");
    }
    JournalEntry entry;
    entry.name = name;
    if (info.kind == FileKind::kAbsent) {
      if (info.link) return Status::Error("cannot append to", path, "it is a link to nothing");
      RETURN_IF_ERROR(CreateEmpty(os, path, attributes, &entry));
    } else if (info.kind != FileKind::kRegular) {
      return Status::Error("cannot append to", path,
                           info.kind == FileKind::kFolder ? "it is a folder" : "not a regular file");
    } else if (info.read_only) {
      return Status::Error("cannot append to", path, "the file is read-only");
    } else {
      entry.length = info.size;
      entry.device = info.device;
      entry.inode = info.inode;
    }
    journal->files.push_back(entry);
  }
  return Status();
}

namespace {

// One category file open for the append, with the part of its list not
// yet written.
struct ListAppend {
  explicit ListAppend(Platform* os) : file(os) {}
  std::string path;
  File file;
  std::string piece;
};

// Opens the file of `entry` for appending, and checks that it is the file
// the plan looked at (or created), which the undo record names.
Status OpenForTheAppend(Platform& os, const JournalEntry& entry, ListAppend* append) {
  RETURN_IF_ERROR(os.OpenForAppending(append->path, append->file.out()));
  FileInfo info;
  Status status = os.StatHandle(append->file.get(), &info);
  if (!status.ok()) return Status::Error("cannot append to", append->path, status.reason());
  if (info.device != entry.device || info.inode != entry.inode) {
    return Status::Error("cannot append to", append->path,
                         "the file was replaced during the run");
  }
  return Status();
}

Status WriteFailed(const ListAppend& append, const Status& status) {
  return Status::Error("cannot append to", append.path, status.reason());
}

// Writes the rest of the list and the CR LF after it, and flushes the file.
Status FinishAppend(Platform& os, ListAppend* append) {
  append->piece.append("\r\n", 2);
  Status status = os.Write(append->file.get(), append->piece);
  if (status.ok()) status = os.Sync(append->file.get());
  if (status.ok()) status = append->file.Close();
  if (!status.ok()) return WriteFailed(*append, status);
  return Status();
}

size_t FileIndexOf(Category category) {
  switch (category) {
    case Category::kHttp: return 0;
    case Category::kBattleNet: return 1;
    case Category::kIpBanned: return 2;
    default: return 3;
  }
}

}  // namespace

Status AppendLists(Platform& os, const std::string& dir, const RunJournal& journal,
                   const SortedEntries& entries) {
  // The plan keeps the order of kCategoryFiles, which FileIndexOf follows.
  if (journal.files.size() != std::size(kCategoryFiles)) {
    return Status::Error("cannot append to", dir, "the plan names the wrong files");
  }
  ListAppend appends[] = {ListAppend(&os), ListAppend(&os), ListAppend(&os), ListAppend(&os)};
  static_assert(std::size(appends) == std::size(kCategoryFiles));
  for (size_t i = 0; i < std::size(appends); ++i) {
    appends[i].path = platform::JoinPath(dir, journal.files[i].name);
  }
  for (size_t i = 0; i < std::size(appends); ++i) {
    RETURN_IF_ERROR(OpenForTheAppend(os, journal.files[i], &appends[i]));
  }
  // One pass over the incoming list fills the four lists' pieces, and
  // each piece goes out once it is full.
  Status failure;
  const bool whole = entries.ForEach([&](Category category, std::string_view entry) {
    ListAppend& append = appends[FileIndexOf(category)];
    if (!append.piece.empty() && append.piece.size() + entry.size() + 2 > kAppendPiece) {
      const Status written = os.Write(append.file.get(), append.piece);
      if (!written.ok()) {
        failure = WriteFailed(append, written);
        return false;
      }
      append.piece.clear();
    }
    append.piece.append(entry);
    append.piece.append("\r\n", 2);
    return true;
  });
  if (!whole) return failure;
  for (ListAppend& append : appends) RETURN_IF_ERROR(FinishAppend(os, &append));
  // The names of created files went to the disk with the undo record's
  // folder flush.
  return Status();
}
