#include "sorter/append.h"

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

Status PlanAppends(Platform& os, const std::string& dir, RunJournal* journal) {
  journal->files.clear();
  for (const char* name : kCategoryFiles) {
    const std::string path = platform::JoinPath(dir, name);
    FileInfo info;
    RETURN_IF_ERROR(os.Stat(path, &info));
    if (info.link && !info.owned_by_me_or_root) {
      return Status::Error("cannot append to", path,
                           "it is a link that belongs to another user");
    }
    JournalEntry entry;
    entry.name = name;
    if (info.kind == FileKind::kAbsent) {
      if (info.link) return Status::Error("cannot append to", path, "it is a link to nothing");
      entry.created = true;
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
  if (entry.created) {
    RETURN_IF_ERROR(os.CreateExclusive(path, /*shared=*/true, file.out()));
  } else {
    RETURN_IF_ERROR(os.OpenForAppending(path, file.out()));
    // The file the plan looked at, and the undo record names, must be the
    // one that gets the block.
    FileInfo info;
    Status status = os.StatHandle(file.get(), &info);
    if (!status.ok()) return Status::Error("cannot append to", path, status.reason());
    if (info.device != entry.device || info.inode != entry.inode) {
      return Status::Error("cannot append to", path, "the file was replaced during the run");
    }
  }
  Status status = os.Write(file.get(), block);
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (!status.ok()) return Status::Error("cannot append to", path, status.reason());
  return Status();
}

}  // namespace

Status AppendLists(Platform& os, const std::string& dir, const RunJournal& journal,
                   const CategoryBlocks& blocks) {
  bool created = false;
  for (size_t i = 0; i < journal.files.size(); ++i) {
    const JournalEntry& entry = journal.files[i];
    RETURN_IF_ERROR(AppendBlock(os, platform::JoinPath(dir, entry.name), entry, blocks[i]));
    created = created || entry.created;
  }
  // A created file's name must be on the disk before the run commits.
  return created ? os.SyncFolder(dir) : Status();
}
