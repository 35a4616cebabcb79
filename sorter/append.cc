#include "sorter/append.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <vector>

#include "common/base/file_names.h"
#include "common/durable/durable_file.h"
#include "common/durable/head_mark.h"
#include "common/parallel/thread_pool.h"
#include "common/text/line_reader.h"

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
    return Status::Error("cannot create", path, status.reason()).With(RemoveName(os, path));
  }
  entry->created = true;
  entry->device = info.device;
  entry->inode = info.inode;
  return Status();
}

// Records in `*entry` the head mark (head_mark.h) of the list at `path`
// for its length now, read through a handle that must reach the file
// `info` describes.
Status MarkHead(Platform& os, const std::string& path, const FileInfo& info,
                JournalEntry* entry) {
  entry->marked = true;
  if (info.size == 0) return Status();  // no bytes to mark, and none read
  File file(&os);
  // A link here is one that PlanAppends let through (the running user's or
  // root's).
  bool same = false;
  RETURN_IF_ERROR(OpenAsLookedAt(os, path, /*follow=*/info.link, info, &file, &same));
  if (!same) return Status::Error("cannot append to", path, "the file was replaced during the run");
  return ReadHeadMark(os, file, path, info.size, &entry->head_mark);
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
      RETURN_IF_ERROR(MarkHead(os, path, info, &entry));
    }
    journal->files.push_back(entry);
  }
  return Status();
}

namespace {

// One category file open for the append.
struct ListAppend {
  explicit ListAppend(Platform* os) : file(os) {}
  std::string path;
  File file;
  WritebackSteps writeback;  // from the list's end before the append
};

// Opens the file of `entry` for appending, and checks that it is the file
// the plan looked at (or created), which the undo record names.
Status OpenForTheAppend(Platform& os, const JournalEntry& entry, ListAppend* append) {
  // A link here is one that PlanAppends let through (the running user's or
  // root's); the file it reaches is checked below.
  RETURN_IF_ERROR(os.OpenForAppending(append->path, /*follow=*/true, append->file.out()));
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

// Writes `data` at the end of the list, starting its writeback as it goes
// (WritebackSteps).
Status WriteToList(Platform& os, std::string_view data, ListAppend* append) {
  Status status = os.Write(append->file.get(), data);
  if (status.ok()) status = append->writeback.Wrote(os, append->file.get(), data.size());
  return status.ok() ? status : WriteFailed(*append, status);
}

// Writes the rest of the list, `rest`, with the CR LF after it, and hands
// what is not on its way to the disk yet to the system.
Status WriteLastOfList(Platform& os, std::string* rest, ListAppend* append) {
  rest->append("\r\n", 2);
  RETURN_IF_ERROR(WriteToList(os, *rest, append));
  const Status status = append->writeback.StartRest(os, append->file.get());
  return status.ok() ? status : WriteFailed(*append, status);
}

// Flushes and closes the list.
Status FinishAppend(Platform& os, ListAppend* append) {
  Status status = os.Sync(append->file.get());
  if (status.ok()) status = append->file.Close();
  if (!status.ok()) return WriteFailed(*append, status);
  return Status();
}

// The four lists' entries from one part of the incoming list, each
// followed by CR LF. Each piece is filled by one thread; the room after
// it keeps it off the cache lines of the next (PerThread).
struct Piece {
  size_t begin = 0, end = 0;  // the part: lines that start in [begin, end)
  std::string lists[4];
  char apart[kCacheLineBytes];
};

void FillPiece(const SortedEntries& entries, Piece* piece) {
  for (std::string& list : piece->lists) list.clear();
  entries.ForEachBetween(piece->begin, piece->end, [&](Category category, std::string_view entry) {
    std::string& list = piece->lists[ListIndexOf(category)];
    list.append(entry);
    list.append("\r\n", 2);
    return true;
  });
}

// Writes a round's pieces in order; false, with `*failure` set, at the
// first write that fails.
bool WritePieces(Platform& os, ListAppend* appends, const std::vector<Piece>& pieces,
                 size_t count, Status* failure) {
  for (size_t p = 0; p < count; ++p) {
    for (size_t i = 0; i < std::size(pieces[p].lists); ++i) {
      if (pieces[p].lists[i].empty()) continue;
      const Status written = WriteToList(os, pieces[p].lists[i], &appends[i]);
      if (!written.ok()) {
        *failure = written;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Status AppendLists(Platform& os, const std::string& dir, const RunJournal& journal,
                   const SortedEntries& entries) {
  // The plan keeps the order of kCategoryFiles, which ListIndexOf follows.
  if (journal.files.size() != std::size(kCategoryFiles)) {
    return Status::Error("cannot append to", dir, "the plan names the wrong files");
  }
  ListAppend appends[] = {ListAppend(&os), ListAppend(&os), ListAppend(&os), ListAppend(&os)};
  static_assert(std::size(appends) == std::size(kCategoryFiles));
  for (size_t i = 0; i < std::size(appends); ++i) {
    appends[i].path = platform::JoinPath(dir, journal.files[i].name);
    appends[i].writeback = WritebackSteps(journal.files[i].length);
  }
  for (size_t i = 0; i < std::size(appends); ++i) {
    RETURN_IF_ERROR(OpenForTheAppend(os, journal.files[i], &appends[i]));
  }

  // The incoming list in parts of at most kAppendPiece bytes, and at most
  // a 32nd of it for each thread, so that the two rounds in memory hold
  // at most a 16th of its bytes (or 64 KiB a thread).
  const std::string_view text = entries.text();
  const size_t threads = text.size() < kAppendPiece ? 1 : platform::UsableProcessors();
  ThreadPool pool(threads);
  const size_t workers = pool.size();
  const size_t part_size =
      std::max<size_t>(kAppendPiece / 16, std::min(kAppendPiece, text.size() / (32 * workers)));
  std::vector<size_t> starts = {0};
  while (starts.back() < text.size()) {
    starts.push_back(LineStartAtOrAfter(text, starts.back() + part_size));
  }
  const size_t parts = starts.size() - 1;

  // Round r fills the pieces of parts [r * workers, (r + 1) * workers) on
  // every thread, while this one first writes those of round r - 1.
  std::vector<Piece> rounds[2] = {std::vector<Piece>(workers), std::vector<Piece>(workers)};
  Status failure;
  bool writing = true;
  size_t filled = 0;  // pieces of the last round filled
  for (size_t first = 0, round = 0; first < parts && writing; first += workers, ++round) {
    std::vector<Piece>& pieces = rounds[round % 2];
    const size_t count = std::min(workers, parts - first);
    for (size_t p = 0; p < count; ++p) {
      pieces[p].begin = starts[first + p];
      pieces[p].end = starts[first + p + 1];
    }
    std::atomic<size_t> next{0};
    pool.Run([&](size_t thread) {
      if (thread == 0 && round > 0) {
        writing = WritePieces(os, appends, rounds[(round + 1) % 2], filled, &failure);
      }
      for (size_t p; (p = next.fetch_add(1)) < count;) FillPiece(entries, &pieces[p]);
    });
    filled = count;
  }
  if (!writing) return failure;
  // The last round list by list, each list's last piece with its end.
  // The flushes come after all four: the disk then writes the four ends
  // at once, where each flush would otherwise wait for its own alone.
  const size_t last_round = parts == 0 ? 0 : (parts + workers - 1) / workers - 1;
  std::vector<Piece>& last = rounds[last_round % 2];
  for (size_t i = 0; i < std::size(appends); ++i) {
    std::string rest;
    for (size_t p = 0; p < filled; ++p) {
      if (p + 1 == filled) {
        rest.swap(last[p].lists[i]);
        break;
      }
      if (last[p].lists[i].empty()) continue;
      RETURN_IF_ERROR(WriteToList(os, last[p].lists[i], &appends[i]));
    }
    RETURN_IF_ERROR(WriteLastOfList(os, &rest, &appends[i]));
  }
  for (ListAppend& append : appends) RETURN_IF_ERROR(FinishAppend(os, &append));
  // The names of created files went to the disk with the undo record's
  // folder flush.
  return Status();
}
