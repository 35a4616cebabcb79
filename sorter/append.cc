#include "sorter/append.h"

#include <new>

#include "common/base/file_names.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

CategoryBlocks DrainLists(SorterLists* lists) {
  CategoryBlocks blocks;
  ItemList* in_order[] = {&lists->http, &lists->battle_net, &lists->ip_banned,
                          &lists->denied_socks};
  // The blocks need no lookups: their memory goes before theirs comes.
  for (ItemList* list : in_order) list->ReleaseLookupTable();
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i] = in_order[i]->Drain();
    blocks[i] += "\r\n";
  }
  return blocks;
}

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
      status = os.CopyAttributes(file.get(), like);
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

Status AppendBlock(Platform& os, const std::string& path, const JournalEntry& entry,
                   const std::string& block) {
  File file(&os);
  RETURN_IF_ERROR(os.OpenForAppending(path, file.out()));
  // The file the plan looked at (or created), and the undo record names,
  // must be the one that gets the block.
  FileInfo info;
  Status status = os.StatHandle(file.get(), &info);
  if (!status.ok()) return Status::Error("cannot append to", path, status.reason());
  if (info.device != entry.device || info.inode != entry.inode) {
    return Status::Error("cannot append to", path, "the file was replaced during the run");
  }
  status = os.Write(file.get(), block);
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (!status.ok()) return Status::Error("cannot append to", path, status.reason());
  return Status();
}

}  // namespace

Status AppendLists(Platform& os, const std::string& dir, const RunJournal& journal,
                   const CategoryBlocks& blocks) {
  for (size_t i = 0; i < journal.files.size(); ++i) {
    const JournalEntry& entry = journal.files[i];
    RETURN_IF_ERROR(AppendBlock(os, platform::JoinPath(dir, entry.name), entry, blocks[i]));
  }
  // The names of created files went to the disk with the undo record's
  // folder flush, before the first append.
  return Status();
}
