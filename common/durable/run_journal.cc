#include "common/durable/run_journal.h"

#include <algorithm>
#include <cstring>

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"
#include "common/durable/record_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

namespace {

constexpr char kHeader[] = "Sorvane undo record 1";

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

// Puts one file back as its entry says.
Status RollBackEntry(Platform& os, const std::string& dir, const JournalEntry& entry,
                     std::vector<std::string>* warnings) {
  const std::string path = platform::JoinPath(dir, entry.name);
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (entry.created) {
    // The run made the file: only the name itself goes, never a link's
    // target, and only a file of ours.
    if (info.kind == FileKind::kAbsent && !info.link) return Status();
    if (info.kind != FileKind::kRegular || info.link || !info.owned_by_me) {
      warnings->push_back("left " + path + " alone: it is not the file the interrupted run made");
      return Status();
    }
    return os.Remove(path);
  }
  if (info.kind != FileKind::kRegular || info.device != entry.device ||
      info.inode != entry.inode) {
    warnings->push_back("left " + path +
                        " alone: it is no longer the file the interrupted run appended to");
    return Status();
  }
  if (info.size <= entry.length) return Status();
  File file(&os);
  RETURN_IF_ERROR(os.OpenForAppending(path, file.out()));
  FileInfo opened;
  Status status = os.StatHandle(file.get(), &opened);
  if (status.ok() && (opened.device != entry.device || opened.inode != entry.inode)) {
    status = Status::Error("cannot put back", path, "the file changed while it was opened");
  }
  if (status.ok()) status = os.Truncate(file.get(), entry.length);
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok()) status = file.Close();
  if (!status.ok()) return Status::Error("cannot put back", path, status.reason());
  return Status();
}

// Finishes what a committed run left: a list that a copy left behind under
// the taken name, still the very file that was sorted, is deleted (a link
// there goes itself, never its target). Anything else there is a list
// still to sort, and stays.
bool IsSortedList(const FileInfo& info, const RunJournal& journal) {
  return info.kind == FileKind::kRegular && platform::IsUnchanged(info, journal.incoming);
}

Status FinishCommitted(Platform& os, const std::string& dir, const RunJournal& journal) {
  const std::string taken = platform::JoinPath(dir, kTakenList);
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(taken, &info));
  if (IsSortedList(info, journal)) {
    RETURN_IF_ERROR(os.Remove(taken));
    RETURN_IF_ERROR(os.SyncFolder(dir));
  }
  return RemoveJournal(os, dir);
}

}  // namespace

std::string FormatJournal(const RunJournal& journal) {
  std::string text = kHeader;
  text += "\narchive " + journal.archive_copy;
  const FileInfo& incoming = journal.incoming;
  text += "\nincoming " + std::to_string(incoming.device) + " " +
          std::to_string(incoming.inode) + " " + std::to_string(incoming.size) + " " +
          std::to_string(incoming.modified_ns);
  for (const JournalEntry& entry : journal.files) {
    if (entry.created) {
      text += "\ncreate " + entry.name;
    } else {
      text += "\nappend " + entry.name + " " + std::to_string(entry.device) + " " +
              std::to_string(entry.inode) + " " + std::to_string(entry.length);
    }
  }
  text += "\nend\n";
  return text;
}

bool ParseJournal(std::string_view text, RunJournal* journal) {
  *journal = RunJournal();
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // cut short
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 4 || lines.front() != kHeader || lines.back() != "end") return false;

  std::string_view line = lines[1];
  if (NextField(&line) != "archive" || !IsPlainName(line)) return false;
  journal->archive_copy = std::string(line);

  line = lines[2];
  if (NextField(&line) != "incoming" ||
      !ParsePlainNumber(NextField(&line), &journal->incoming.device) ||
      !ParsePlainNumber(NextField(&line), &journal->incoming.inode) ||
      !ParsePlainNumber(NextField(&line), &journal->incoming.size) ||
      !ParseSigned(NextField(&line), &journal->incoming.modified_ns) || !line.empty()) {
    return false;
  }

  for (size_t i = 3; i + 1 < lines.size(); ++i) {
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
    } else if (kind != "append" || !ParsePlainNumber(NextField(&line), &entry.device) ||
               !ParsePlainNumber(NextField(&line), &entry.inode) ||
               !ParsePlainNumber(NextField(&line), &entry.length)) {
      return false;
    }
    if (!line.empty()) return false;
    journal->files.push_back(std::move(entry));
  }
  return true;
}

Status WriteJournal(Platform& os, const std::string& dir, const RunJournal& journal) {
  return WriteNewFileDurably(os, JournalPath(dir), FormatJournal(journal));
}

Status RollBack(Platform& os, const std::string& dir, const RunJournal& journal,
                std::vector<std::string>* warnings) {
  for (auto entry = journal.files.rbegin(); entry != journal.files.rend(); ++entry) {
    RETURN_IF_ERROR(RollBackEntry(os, dir, *entry, warnings));
  }
  // The removals of created files reach the disk before the record goes.
  RETURN_IF_ERROR(os.SyncFolder(dir));
  return RemoveJournal(os, dir);
}

Status IsCommitted(Platform& os, const std::string& dir, const RunJournal& journal,
                   bool* committed) {
  const std::string copy =
      platform::JoinPath(platform::JoinPath(dir, kArchiveFolder), journal.archive_copy);
  FileInfo archived;
  RETURN_IF_ERROR(os.Stat(copy, &archived));
  *committed = archived.kind == FileKind::kRegular && !archived.link;
  return Status();
}

Status RemoveJournal(Platform& os, const std::string& dir) {
  return RemoveDurably(os, JournalPath(dir));
}

Status RecoverInterruptedRun(Platform& os, const std::string& dir,
                             std::vector<std::string>* warnings) {
  std::string text;
  bool found = false;
  RETURN_IF_ERROR(ReadRecordFile(os, JournalPath(dir), kLargestRecord, &text, &found, warnings));
  if (!found) return Status();
  RunJournal journal;
  if (!ParseJournal(text, &journal)) {
    // A record is flushed before the first append; one cut short was cut
    // before anything was appended, and protects nothing.
    warnings->push_back("removed " + JournalPath(dir) + ": it is incomplete");
    return RemoveJournal(os, dir);
  }
  bool committed = false;
  RETURN_IF_ERROR(IsCommitted(os, dir, journal, &committed));
  if (committed) return FinishCommitted(os, dir, journal);
  return RollBack(os, dir, journal, warnings);
}
