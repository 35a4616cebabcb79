#include "common/durable/run_journal.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/durable/checksum.h"
#include "common/durable/durable_file.h"
#include "common/base/file_names.h"
#include "common/durable/head_mark.h"
#include "common/durable/record_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

namespace {

// The record's title, the fourth form's (without the list's owner), the
// third form's (without the lists' head marks either), the second form's
// (without the list's checksum either) and the first form's header line
// (record_file.h).
constexpr char kTitle[] = "Sorvane undo record 5";
constexpr char kFourthForm[] = "Sorvane undo record 4";
constexpr char kThirdForm[] = "Sorvane undo record 3";
constexpr char kSecondForm[] = "Sorvane undo record 2";
constexpr char kFirstForm[] = "Sorvane undo record 1";

// The bytes of an archive copy read at a time for its checksum.
constexpr size_t kCheckPart = size_t{1} << 20;

// A record larger than this is not one of ours.
constexpr uint64_t kLargestRecord = 4096;

bool IsCategoryFile(std::string_view name) {
  for (const char* file : kCategoryFiles) {
    if (name == file) return true;
  }
  return false;
}

// Splits off the next field of `line`, up to a space or the end.
std::string_view NextField(std::string_view* line) {
  const size_t space = line->find(' ');
  std::string_view field = line->substr(0, space);
  line->remove_prefix(space == std::string_view::npos ? line->size() : space + 1);
  return field;
}

bool ParseSigned(std::string_view text, int64_t* value) {
  const bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!ParsePlainNumber(negative ? text.substr(1) : text, &magnitude)) return false;
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos &&
         std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string JournalPath(const std::string& dir) { return platform::JoinPath(dir, kJournalFile); }

// Removes a file the run created, when it is still that very file; once
// `renumbered` (the folder's files were seen numbered afresh since the
// record), any regular file at its name counts as that file.
Status RemoveCreatedFile(Platform& os, const std::string& path, const JournalEntry& entry,
                         bool renumbered, std::vector<std::string>* warnings) {
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.kind == FileKind::kAbsent && !info.link) return Status();
  // Only the name itself goes, never a link's target.
  const bool made_by_the_run =
      info.kind == FileKind::kRegular && !info.link &&
      (entry.identified
           ? renumbered || (info.device == entry.device && info.inode == entry.inode)
           : info.owned_by_me);
  if (!made_by_the_run) {
    // An empty file holds nothing of the run's, whoever's it is (the run's
    // own, numbered afresh by a remount, say): it stays, and is appended
    // to when the list is sorted again.
    if (info.kind == FileKind::kRegular && !info.link && info.size == 0) return Status();
    warnings->push_back("left " + path +
                        " alone: it is not the file the interrupted run created (another "
                        "program made it, or it was put back, since)");
    return Status();
  }
  Status status = RemoveName(os, path);
  if (status.IsNotFound()) return Status();
  return status;
}

// Opens the file that an entry says to cut back, into `*file`; leaves it
// closed when there is nothing to cut. A link is followed only when it
// belongs to the running user or to root: where another account's link
// leads, the identity a record names proves nothing (a record's text can
// be made to order), and the file opened is checked by its identity too.
// Such a link fails the rollback, as a list this account may not write
// does: it may lead to the very list the run appended to (the owner's
// link to another disk, met by root's run), and the other lists cut back
// without it, with the record gone, would have its block appended again.
// A run of the link's owner follows it and finishes the job.
// `*renumbered` is set when the file is told by its head mark, not by its
// identity. A file that was empty has no head to mark: with another
// identity it is taken for the recorded one when `*renumbered` is set
// already, and otherwise left for the caller to decide (`*undecided`).
Status OpenToCut(Platform& os, const std::string& path, const JournalEntry& entry, File* file,
                 bool* renumbered, bool* undecided, std::vector<std::string>* warnings) {
  *undecided = false;
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.link && !info.link_owned_by_me_or_root) {
    return Status::Error("cannot put back", path,
                         std::string("it is a link that belongs to another user, which this "
                                     "account does not follow; nothing was put back, and ") +
                             kJournalFile + " stays for a run as the link's owner to finish");
  }
  bool same = info.kind == FileKind::kRegular && info.device == entry.device &&
              info.inode == entry.inode;
  // A file system that numbers its files afresh when mounted again gives
  // the very list another identity: its head mark tells it.
  if (!same && entry.marked && entry.length > 0) {
    RETURN_IF_ERROR(HoldsHeadMark(os, path, info, entry.length, entry.head_mark, &same));
    if (same) *renumbered = true;
  }
  if (!same && entry.length == 0 && info.kind == FileKind::kRegular) {
    if (!*renumbered) {
      *undecided = true;
      return Status();
    }
    same = true;
  }
  if (!same) {
    warnings->push_back("left " + path +
                        " alone: it is no longer the file the interrupted run appended to");
    return Status();
  }
  if (info.size <= entry.length) return Status();
  Status status = os.OpenForAppending(path, /*follow=*/info.link, file->out());
  FileInfo opened;
  if (status.ok()) status = os.StatHandle(file->get(), &opened);
  if (status.ok() && !platform::IsSameFile(opened, info)) {
    status = Status::Error("cannot put back", path, "the file changed while it was opened");
  }
  if (!status.ok()) {
    // Nothing was written through it.
    file->CloseIgnoringError();
    return Status::Error("cannot put back", path, status.reason());
  }
  return Status();
}

Status CutBack(Platform& os, const std::string& path, const JournalEntry& entry, File* file) {
  Status status = os.Truncate(file->get(), entry.length);
  if (status.ok()) status = os.Sync(file->get());
  if (status.ok()) status = file->Close();
  if (!status.ok()) return Status::Error("cannot put back", path, status.reason());
  return Status();
}

// Whether the first `size` bytes of the open file have the CRC-32C `check`.
Status StartsWithChecked(Platform& os, const File& file, const std::string& path, uint64_t size,
                         uint32_t check, bool* same) {
  std::string part(kCheckPart, '\0');
  uint32_t crc = 0;
  uint64_t offset = 0;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(part.size(), size - offset));
    size_t got = 0;
    Status status = os.ReadAt(file.get(), offset, &part[0], want, &got);
    if (!status.ok()) return Status::Error("cannot read", path, status.reason());
    if (got == 0) break;
    crc = Crc32c(std::string_view(part.data(), got), crc);
    offset += got;
  }
  *same = offset == size && crc == check;
  return Status();
}

// Whether the run of `journal` committed: whether its archive copy is the
// list it recorded. That is the very file it took (a rename where
// identities stay), whoever owns it (the checker may write as another
// account), when that is its only name (a second name there is a link
// someone made to the list, not the list moved); or a file of an account
// trusted with the folder, or of the list's own owner (a copy made as root
// is given that owner), whose first bytes are the list's, by the recorded
// size and checksum (a copy; or a rename where identities change, after
// which late writes may have grown the file). A record of the first two
// forms holds no checksum: the size must do there; one of the first four
// holds no owner of the list: only a trusted account's file will do.
// Anything else at that name (planted by another account that may write to
// the archive folder) is no commit.
Status IsCommitted(Platform& os, const std::string& dir, const RunJournal& journal,
                   bool* committed) {
  *committed = false;
  const std::string copy =
      platform::JoinPath(platform::JoinPath(dir, kArchiveFolder), journal.archive_copy);
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(copy, &named));
  if (named.kind != FileKind::kRegular || named.link) return Status();
  if (platform::IsSameFile(named, journal.incoming) && named.links == 1) {
    *committed = true;
    return Status();
  }
  File file(&os);
  Status status = os.OpenForReading(copy, /*follow=*/false, file.out());
  if (!status.ok()) return Status::Error("cannot look at", copy, status.reason());
  bool trusted = false;
  std::string owner;
  status = os.IsTrustedOwner(file.get(), dir, &trusted, &owner);
  FileInfo opened;
  if (status.ok()) status = os.StatHandle(file.get(), &opened);
  if (!status.ok()) return Status::Error("cannot look at", copy, status.reason());
  // Owner 0 is root, trusted already; and where files have no owners
  // (Windows) every file says 0, which must not make any file the list's.
  const bool lists_owner = journal.owner_known && journal.incoming.owner != 0 &&
                           opened.owner == journal.incoming.owner;
  if (!(trusted || lists_owner) || !platform::IsSameFile(opened, named) ||
      opened.kind != FileKind::kRegular || opened.size < journal.incoming.size) {
    return Status();
  }
  if (!journal.checked) {
    *committed = true;
    return Status();
  }
  return StartsWithChecked(os, file, copy, journal.incoming.size, journal.incoming_check,
                           committed);
}

// Finishes what a committed run left: a list that a copy left behind under
// the taken name (a regular file there, never a link's target) is deleted
// when it holds the bytes sorted and no more, by size and checksum,
// whatever its identity now. When it has grown since (a checker
// wrote to it late, and the run stopped before it took those lines), only
// what came after those bytes stays, in place of it (ReplaceFileContents):
// a list of its own for the next run, as the run would have made it
// (incoming.h). A record of an earlier form has no checksum: there the
// file goes when its size and time are as recorded. Anything else there
// is a list still to sort, and stays.
bool IsSortedList(const FileInfo& info, const RunJournal& journal) {
  return !journal.checked && info.kind == FileKind::kRegular &&
         platform::IsUnchanged(info, journal.incoming);
}

// With the checksum, what the file holds tells whether it starts with the
// bytes sorted, whatever its identity (a remount may have numbered it
// afresh); a copy of them there was archived as well.
bool MayHoldSortedBytes(const FileInfo& info, const RunJournal& journal) {
  return journal.checked && info.kind == FileKind::kRegular && !info.link &&
         info.size >= journal.incoming.size;
}

// Reads the open file from `offset` to its end.
Status ReadRestOf(Platform& os, const File& file, const std::string& path, uint64_t offset,
                  std::string* rest) {
  std::string part(kCheckPart, '\0');
  for (;;) {
    size_t got = 0;
    Status status = os.ReadAt(file.get(), offset, &part[0], part.size(), &got);
    if (!status.ok()) return Status::Error("cannot read", path, status.reason());
    if (got == 0) return Status();
    rest->append(part.data(), got);
    offset += got;
  }
}

// The bytes of the regular file `path` (not followed if a link), when the
// file opened is the one `named` describes (`*same`); nothing read when not.
Status ReadWholeAsLookedAt(Platform& os, const std::string& path, const FileInfo& named,
                           std::string* bytes, bool* same) {
  bytes->clear();
  File file(&os);
  RETURN_IF_ERROR(OpenAsLookedAt(os, path, /*follow=*/false, named, &file, same));
  if (!*same) return Status();
  return ReadRestOf(os, file, path, 0, bytes);
}

// What the open file holds after its first `sorted` bytes, when it starts
// with them (by their CRC-32C `check`: `*starts`), less an LF that ends a
// CR sorted already: the lines written to it late, which the run never
// sorted.
Status LinesAfter(Platform& os, const File& file, const std::string& path, uint64_t sorted,
                  uint32_t check, bool* starts, std::string* rest) {
  rest->clear();
  RETURN_IF_ERROR(StartsWithChecked(os, file, path, sorted, check, starts));
  if (!*starts) return Status();
  // From the last byte sorted on, for an LF that ends its CR.
  RETURN_IF_ERROR(ReadRestOf(os, file, path, sorted == 0 ? 0 : sorted - 1, rest));
  if (sorted > 0) {
    const bool lf_of_a_sorted_cr = rest->size() > 1 && (*rest)[0] == '\r' && (*rest)[1] == '\n';
    rest->erase(0, lf_of_a_sorted_cr ? 2 : 1);
  }
  return Status();
}

// LinesAfter the bytes the run of `journal` sorted.
Status LinesAfterSorted(Platform& os, const File& file, const std::string& path,
                        const RunJournal& journal, bool* starts, std::string* rest) {
  return LinesAfter(os, file, path, journal.incoming.size, journal.incoming_check, starts, rest);
}

Status KeepOnlyLateLines(Platform& os, const std::string& taken, const FileInfo& named,
                         const RunJournal& journal) {
  std::string rest;
  {
    File file(&os);
    bool same = false;
    RETURN_IF_ERROR(OpenAsLookedAt(os, taken, /*follow=*/false, named, &file, &same));
    if (!same) return Status();
    bool starts = false;
    RETURN_IF_ERROR(LinesAfterSorted(os, file, taken, journal, &starts, &rest));
    // Cut and written anew since: all of it is still to sort.
    if (!starts) return Status();
  }
  if (rest.empty()) {
    RETURN_IF_ERROR(RemoveName(os, taken));
    return os.SyncFolder(platform::ParentOf(taken));
  }
  return ReplaceFileContents(os, taken, rest);
}

// The lines that reached the archive copy `name` after its first `sorted`
// bytes (of CRC-32C `check`), into `*lines` (empty when it is no regular
// file, does not start with them or holds no more); `*like` describes it.
Status LateLinesOfCopy(Platform& os, const std::string& dir, const std::string& name,
                       uint64_t sorted, uint32_t check, std::string* lines, FileInfo* like) {
  lines->clear();
  const std::string copy = platform::JoinPath(platform::JoinPath(dir, kArchiveFolder), name);
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(copy, &named));
  if (named.kind != FileKind::kRegular || named.link || named.size <= sorted) return Status();
  File file(&os);
  bool same = false;
  RETURN_IF_ERROR(OpenAsLookedAt(os, copy, /*follow=*/false, named, &file, &same));
  if (!same) return Status();
  Status status = os.StatHandle(file.get(), like);
  if (!status.ok()) return Status::Error("cannot look at", copy, status.reason());
  bool starts = false;
  RETURN_IF_ERROR(LinesAfter(os, file, copy, sorted, check, &starts, lines));
  if (!starts) lines->clear();
  return Status();
}

// Whether the regular file `taken` (as looked at, `named`) holds the first
// bytes of `lines` and no others (`*first`), and whether those are all of
// them (`*all`).
Status HoldsFirstOf(Platform& os, const std::string& taken, const FileInfo& named,
                    std::string_view lines, bool* first, bool* all) {
  *first = *all = false;
  if (named.size > lines.size()) return Status();
  std::string held;
  bool same = false;
  RETURN_IF_ERROR(ReadWholeAsLookedAt(os, taken, named, &held, &same));
  *first = same && held.size() <= lines.size() && lines.substr(0, held.size()) == held;
  *all = *first && held.size() == lines.size();
  return Status();
}

// An archive copy that has grown past the bytes sorted (a checker wrote to
// the list late, and the run stopped before it took all of those lines):
// what came after them becomes a list of its own under the taken name,
// written whole first (WriteNewFileLike), as the run would have made it;
// the archive copy stays as it is. A list there already that holds the
// first of those lines and no others (the run's own list of them, made
// before its writer added the rest) is replaced by all of them; one that
// holds all of them (a recovery stopped after it made that list) is left.
// What no run leaves at the taken name (MayBeATakenList) goes first, as
// the next run would remove it unread anyway, with the same warning. Any
// other file there may be a list still to sort: it stays, and the run
// stops with the record kept, so that the lines, in the archive copy
// alone, are not given up with it.
Status TakeLateLinesFromArchive(Platform& os, const std::string& dir, const std::string& name,
                                uint64_t sorted, uint32_t check,
                                std::vector<std::string>* warnings) {
  std::string lines;
  FileInfo like;
  RETURN_IF_ERROR(LateLinesOfCopy(os, dir, name, sorted, check, &lines, &like));
  if (lines.empty()) return Status();
  const std::string taken = platform::JoinPath(dir, kTakenList);
  FileInfo there;
  RETURN_IF_ERROR(os.Stat(taken, &there));
  bool free = there.kind == FileKind::kAbsent && !there.link;
  if (!free && !MayBeATakenList(there)) {
    warnings->push_back("removed " + taken + ": it is not a list that a run took");
    RETURN_IF_ERROR(RemoveName(os, taken));
    free = true;
  }
  // Should the name be taken again meanwhile, the write fails with kExists
  // and the record stays.
  if (free) {
    return WriteNewFileLike(os, platform::JoinPath(dir, kLateListTemporary), taken, lines, like);
  }
  bool first = false;
  bool all = false;
  // The run's own list of them is never a link.
  if (!there.link) RETURN_IF_ERROR(HoldsFirstOf(os, taken, there, lines, &first, &all));
  if (all) return Status();
  if (!first) {
    const std::string copy = platform::JoinPath(platform::JoinPath(dir, kArchiveFolder), name);
    return Status::Error("cannot give the lines written late to " + copy + " the name", taken,
                         std::string("another file has it, which may be a list to sort; both "
                                     "stay as they are, and so does ") +
                             kJournalFile + ", until that file is moved away");
  }
  return ReplaceFileContents(os, taken, lines);
}

// The archive copy that the commit rests on, its bytes and its name, goes
// to the disk before the recovery removes anything: the run may have
// stopped right after its archive step, before it flushed them (a failed
// flush of the archive folder, a kill), and once the taken list and the
// record are gone a power loss would take the list with the copy.
Status FlushArchiveCopy(Platform& os, const std::string& dir, const RunJournal& journal) {
  const std::string folder = platform::JoinPath(dir, kArchiveFolder);
  const std::string copy = platform::JoinPath(folder, journal.archive_copy);
  File file(&os);
  Status status = os.OpenForReadingAndFlushing(copy, /*follow=*/false, file.out());
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (!status.ok()) return Status::Error("cannot flush", copy, status.reason(), status.code());
  status = os.SyncFolder(folder);
  if (!status.ok()) {
    return Status::Error("cannot flush the folder of", copy, status.reason(), status.code());
  }
  return Status();
}

Status FinishCommitted(Platform& os, const std::string& dir, const RunJournal& journal,
                       std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(FlushArchiveCopy(os, dir, journal));
  const std::string taken = platform::JoinPath(dir, kTakenList);
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(taken, &info));
  if (IsSortedList(info, journal)) {
    RETURN_IF_ERROR(RemoveName(os, taken));
    RETURN_IF_ERROR(os.SyncFolder(dir));
  } else if (MayHoldSortedBytes(info, journal)) {
    RETURN_IF_ERROR(KeepOnlyLateLines(os, taken, info, journal));
  }
  if (journal.checked) {
    RETURN_IF_ERROR(TakeLateLinesFromArchive(os, dir, journal.archive_copy, journal.incoming.size,
                                             journal.incoming_check, warnings));
  }
  if (!journal.earlier_copy.empty()) {
    RETURN_IF_ERROR(TakeLateLinesFromArchive(os, dir, journal.earlier_copy, journal.earlier_size,
                                             journal.earlier_check, warnings));
  }
  return RemoveJournal(os, dir);
}

}  // namespace

std::string FormatJournal(const RunJournal& journal) {
  std::string text = "archive " + journal.archive_copy;
  const FileInfo& incoming = journal.incoming;
  text += "\nincoming " + std::to_string(incoming.device) + " " +
          std::to_string(incoming.inode) + " " + std::to_string(incoming.size) + " " +
          std::to_string(incoming.modified_ns) + " " + std::to_string(journal.incoming_check) +
          " " + std::to_string(incoming.owner);
  if (!journal.earlier_copy.empty()) {
    text += "\nearlier " + journal.earlier_copy + " " + std::to_string(journal.earlier_size) +
            " " + std::to_string(journal.earlier_check);
  }
  for (const JournalEntry& entry : journal.files) {
    text += (entry.created ? "\ncreate " : "\nappend ") + entry.name + " " +
            std::to_string(entry.device) + " " + std::to_string(entry.inode);
    if (!entry.created) {
      text += " " + std::to_string(entry.length) + " " + std::to_string(entry.head_mark);
    }
  }
  text += "\nend\n";
  return text;
}

namespace {

// The lines from "archive" to "end", each without its line end.
bool ParseJournalLines(const std::vector<std::string_view>& lines, bool first_form,
                       bool checked, bool marked, bool owned, RunJournal* journal) {
  if (lines.size() < 3 || lines.back() != "end") return false;
  std::string_view line = lines[0];
  if (NextField(&line) != "archive" || !IsPlainName(line)) return false;
  journal->archive_copy = std::string(line);

  line = lines[1];
  if (NextField(&line) != "incoming" ||
      !ParsePlainNumber(NextField(&line), &journal->incoming.device) ||
      !ParsePlainNumber(NextField(&line), &journal->incoming.inode) ||
      !ParsePlainNumber(NextField(&line), &journal->incoming.size) ||
      !ParseSigned(NextField(&line), &journal->incoming.modified_ns)) {
    return false;
  }
  if (checked) {
    uint64_t check = 0;
    if (!ParsePlainNumber(NextField(&line), &check) || check > UINT32_MAX) return false;
    journal->incoming_check = static_cast<uint32_t>(check);
    journal->checked = true;
  }
  if (owned) {
    uint64_t owner = 0;
    if (!ParsePlainNumber(NextField(&line), &owner) || owner > UINT32_MAX) return false;
    journal->incoming.owner = static_cast<uint32_t>(owner);
    journal->owner_known = true;
  }
  if (!line.empty()) return false;

  size_t first_file = 2;
  // Only the fourth form names an earlier list's archive copy, and only
  // for a list of late lines.
  line = lines[2];
  if (marked && NextField(&line) == "earlier") {
    const std::string_view name = NextField(&line);
    uint64_t check = 0;
    if (!IsPlainName(name) || !ParsePlainNumber(NextField(&line), &journal->earlier_size) ||
        !ParsePlainNumber(NextField(&line), &check) || check > UINT32_MAX || !line.empty() ||
        lines.size() < 4) {
      return false;
    }
    journal->earlier_copy = std::string(name);
    journal->earlier_check = static_cast<uint32_t>(check);
    first_file = 3;
  }
  for (size_t i = first_file; i + 1 < lines.size(); ++i) {
    line = lines[i];
    JournalEntry entry;
    const std::string_view kind = NextField(&line);
    entry.name = std::string(NextField(&line));
    if (!IsCategoryFile(entry.name)) return false;
    for (const JournalEntry& earlier : journal->files) {
      if (earlier.name == entry.name) return false;
    }
    if (kind == "create") {
      entry.created = true;
      entry.identified = !first_form;
      if (!first_form && (!ParsePlainNumber(NextField(&line), &entry.device) ||
                          !ParsePlainNumber(NextField(&line), &entry.inode))) {
        return false;
      }
    } else if (kind != "append" || !ParsePlainNumber(NextField(&line), &entry.device) ||
               !ParsePlainNumber(NextField(&line), &entry.inode) ||
               !ParsePlainNumber(NextField(&line), &entry.length)) {
      return false;
    } else if (marked) {
      uint64_t mark = 0;
      if (!ParsePlainNumber(NextField(&line), &mark) || mark > UINT32_MAX) return false;
      entry.marked = true;
      entry.head_mark = static_cast<uint32_t>(mark);
    }
    if (!line.empty()) return false;
    journal->files.push_back(std::move(entry));
  }
  return true;
}

// Splits `text` into its lines; false when its last line has no end.
bool SplitLines(std::string_view text, std::vector<std::string_view>* lines) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    lines->push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

RecordState ParseJournal(std::string_view text, RunJournal* journal) {
  *journal = RunJournal();
  std::vector<std::string_view> lines;
  const std::string first_header = std::string(kFirstForm) + "\n";
  if (text.substr(0, first_header.size()) == first_header) {
    // The first form: complete once its "end" line is.
    const bool ends = text.size() >= 4 && text.substr(text.size() - 4) == "end\n";
    if (!ends) return RecordState::kCutShort;
    SplitLines(text.substr(first_header.size()), &lines);
    return ParseJournalLines(lines, /*first_form=*/true, /*checked=*/false, /*marked=*/false,
                             /*owned=*/false, journal)
               ? RecordState::kWhole
               : RecordState::kDamaged;
  }
  if (IsCutWithinHeader(text, kFirstForm)) return RecordState::kCutShort;
  const std::string_view second_form = kSecondForm;
  const std::string_view third_form = kThirdForm;
  const std::string_view fourth_form = kFourthForm;
  const bool checked = text.substr(0, second_form.size()) != second_form;
  const bool marked = checked && text.substr(0, third_form.size()) != third_form;
  const bool owned = marked && text.substr(0, fourth_form.size()) != fourth_form;
  std::string_view body;
  const RecordState state = OpenSealedRecord(
      text, owned ? kTitle : marked ? kFourthForm : checked ? kThirdForm : kSecondForm, &body);
  if (state != RecordState::kWhole) return state;
  if (!SplitLines(body, &lines) ||
      !ParseJournalLines(lines, /*first_form=*/false, checked, marked, owned, journal)) {
    *journal = RunJournal();
    return RecordState::kDamaged;
  }
  return RecordState::kWhole;
}

Status WriteJournal(Platform& os, const std::string& dir, const RunJournal& journal) {
  // Names, sizes and identities only: readable by all.
  return WriteRecordFile(os, JournalPath(dir), /*shared=*/true, kTitle, FormatJournal(journal));
}

Status ReplaceJournal(Platform& os, const std::string& dir, const RunJournal& journal) {
  return ReplaceRecordFile(os, JournalPath(dir), kTitle, FormatJournal(journal));
}

namespace {

// PutFilesBack; `renumbered` when the folder's files were seen numbered
// afresh already.
Status PutBack(Platform& os, const std::string& dir, const RunJournal& journal,
               bool renumbered, std::vector<std::string>* warnings) {
  // Every file to be cut is opened first: one that cannot be (this account
  // may not write it, say) stops the rollback before anything is changed.
  std::vector<std::unique_ptr<File>> opened;
  std::vector<size_t> undecided;
  for (size_t i = 0; i < journal.files.size(); ++i) {
    const JournalEntry& entry = journal.files[i];
    opened.push_back(std::make_unique<File>(&os));
    if (entry.created) continue;
    bool open_later = false;
    RETURN_IF_ERROR(OpenToCut(os, platform::JoinPath(dir, entry.name), entry,
                              opened.back().get(), &renumbered, &open_later, warnings));
    if (open_later) undecided.push_back(i);
  }
  // Lists that were empty, once the others are known: when none of the
  // run's files was found numbered afresh, another identity means another
  // file.
  for (const size_t i : undecided) {
    const JournalEntry& entry = journal.files[i];
    const std::string path = platform::JoinPath(dir, entry.name);
    bool open_later = false;
    if (renumbered) {
      RETURN_IF_ERROR(
          OpenToCut(os, path, entry, opened[i].get(), &renumbered, &open_later, warnings));
    } else {
      warnings->push_back("left " + path +
                          " alone: it is no longer the file the interrupted run appended to");
    }
  }
  for (size_t i = journal.files.size(); i-- > 0;) {
    const JournalEntry& entry = journal.files[i];
    const std::string path = platform::JoinPath(dir, entry.name);
    if (entry.created) {
      RETURN_IF_ERROR(RemoveCreatedFile(os, path, entry, renumbered, warnings));
    } else if (opened[i]->is_open()) {
      RETURN_IF_ERROR(CutBack(os, path, entry, opened[i].get()));
    }
  }
  // The removals of created files reach the disk before the record goes.
  return os.SyncFolder(dir);
}

// Whether the list the run took is under its taken name with another
// identity than the recorded one, by its size and checksum: then the
// folder's files were numbered afresh since the record (a remount).
Status TakenListRenumbered(Platform& os, const std::string& dir, const RunJournal& journal,
                           bool* renumbered) {
  *renumbered = false;
  const std::string taken = platform::JoinPath(dir, kTakenList);
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(taken, &named));
  if (!journal.checked || named.kind != FileKind::kRegular || named.link ||
      platform::IsSameFile(named, journal.incoming) || named.size < journal.incoming.size) {
    return Status();
  }
  File file(&os);
  bool same = false;
  RETURN_IF_ERROR(OpenAsLookedAt(os, taken, /*follow=*/false, named, &file, &same));
  if (!same) return Status();
  return StartsWithChecked(os, file, taken, journal.incoming.size, journal.incoming_check,
                           renumbered);
}

// After a rollback: a list of late lines stays under the taken name to be
// sorted again, and the lines that its writer added to the earlier list's
// archive copy since (lines the run would have taken after this list's
// commit) are added to it, in place of it (ReplaceFileContents). Only
// while it holds the bytes recorded and no more: once they are added, a
// recovery stopped afterwards does not add them again.
Status AddLateLinesToTakenList(Platform& os, const std::string& dir, const RunJournal& journal) {
  if (journal.earlier_copy.empty() || !journal.checked) return Status();
  const std::string taken = platform::JoinPath(dir, kTakenList);
  FileInfo named;
  RETURN_IF_ERROR(os.Stat(taken, &named));
  if (named.kind != FileKind::kRegular || named.link || named.size != journal.incoming.size) {
    return Status();
  }
  std::string held;
  bool same = false;
  RETURN_IF_ERROR(ReadWholeAsLookedAt(os, taken, named, &held, &same));
  if (!same || held.size() != journal.incoming.size || Crc32c(held) != journal.incoming_check) {
    return Status();
  }
  std::string lines;
  FileInfo like;
  RETURN_IF_ERROR(LateLinesOfCopy(os, dir, journal.earlier_copy, journal.earlier_size,
                                  journal.earlier_check, &lines, &like));
  if (lines.empty()) return Status();
  return ReplaceFileContents(os, taken, held + lines);
}

}  // namespace

Status PutFilesBack(Platform& os, const std::string& dir, const RunJournal& journal,
                    std::vector<std::string>* warnings) {
  return PutBack(os, dir, journal, /*renumbered=*/false, warnings);
}

Status RollBack(Platform& os, const std::string& dir, const RunJournal& journal,
                std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(PutFilesBack(os, dir, journal, warnings));
  RETURN_IF_ERROR(AddLateLinesToTakenList(os, dir, journal));
  return RemoveJournal(os, dir);
}

bool MayBeATakenList(const FileInfo& info) {
  return info.kind == FileKind::kRegular && (!info.link || info.link_owned_by_me_or_root);
}

Status RemoveJournal(Platform& os, const std::string& dir) {
  return RemoveDurably(os, JournalPath(dir));
}

Status RecoverInterruptedRun(Platform& os, const std::string& dir,
                             std::vector<std::string>* warnings) {
  const std::string path = JournalPath(dir);
  std::string text;
  bool found = false;
  RETURN_IF_ERROR(ReadRecordFile(os, path, kLargestRecord, &text, &found));
  if (!found) return Status();
  RunJournal journal;
  bool play = false;
  RETURN_IF_ERROR(
      SettleUncheckedRecord(os, ParseJournal(text, &journal), path, "the lists", warnings, &play));
  if (!play) return Status();
  RETURN_IF_ERROR(CheckRemovable(os, path));
  bool committed = false;
  RETURN_IF_ERROR(IsCommitted(os, dir, journal, &committed));
  if (committed) return FinishCommitted(os, dir, journal, warnings);
  // A list the run created has no head to be told by: once any of the
  // run's files is found numbered afresh, it is taken for the run's own.
  bool renumbered = false;
  RETURN_IF_ERROR(TakenListRenumbered(os, dir, journal, &renumbered));
  RETURN_IF_ERROR(PutBack(os, dir, journal, renumbered, warnings));
  RETURN_IF_ERROR(AddLateLinesToTakenList(os, dir, journal));
  return RemoveJournal(os, dir);
}
