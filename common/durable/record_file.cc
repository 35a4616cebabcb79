#include "common/durable/record_file.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "common/durable/checksum.h"
#include "common/durable/durable_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;

namespace {

// Every refusal to act on what is at a record's name ends so.
constexpr char kLeftAsItIs[] = "; it is left as it is, and nothing was changed";

std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

bool ParseHex8(std::string_view text, uint32_t* value) {
  if (text.size() != 8) return false;
  uint32_t result = 0;
  for (char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    result = result << 4 | digit;
  }
  *value = result;
  return true;
}

// The header line up to its own check, which covers it.
std::string HeaderBeforeCheck(std::string_view title, std::span<const std::string_view> body) {
  uint64_t size = 0;
  uint32_t crc = 0;
  for (std::string_view part : body) {
    size += part.size();
    crc = Crc32c(part, crc);
  }
  std::string header(title);
  header += " " + std::to_string(size) + " " + Hex8(crc) + " ";
  return header;
}

std::string HeaderFor(std::string_view title, std::span<const std::string_view> body) {
  std::string header = HeaderBeforeCheck(title, body);
  header += Hex8(Crc32c(header)) + "\n";
  return header;
}

// What Stat tells of a name that is no regular file, for messages.
const char* WhatItIs(const FileInfo& info) {
  if (info.link) return "it is a link, not a record of this program's";
  if (info.kind == FileKind::kFolder) return "it is a folder, not a record of this program's";
  return "it is not a regular file (a pipe or a device), not a record of this program's";
}

Status Refuse(const std::string& path, const std::string& why) {
  return Status::Error("stopped at", path, why + kLeftAsItIs);
}

}  // namespace

Status ReadRecordFile(platform::Platform& os, const std::string& path, uint64_t largest,
                      std::string* text, bool* found) {
  *found = false;
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.kind == FileKind::kAbsent && !info.link) return Status();
  if (info.kind != FileKind::kRegular || info.link) return Refuse(path, WhatItIs(info));
  const std::string too_large = "it is larger than any record of this program's";
  if (info.size > largest) return Refuse(path, too_large);

  File file(&os);
  Status status = os.OpenForReading(path, /*follow=*/false, file.out());
  if (!status.ok()) return Refuse(path, "cannot open it: " + status.reason());
  bool trusted = false;
  std::string owner;
  RETURN_IF_ERROR(os.IsTrustedOwner(file.get(), platform::ParentOf(path), &trusted, &owner));
  if (!trusted) {
    return Refuse(path, "it belongs to " + owner +
                            ", who is neither this user, the administrator nor the folder's owner");
  }
  FileInfo opened;
  status = ReadOpenFile(os, file, path, text, &opened);
  if (!status.ok()) return Refuse(path, "cannot read it: " + status.reason());
  // The name may have changed hands between the look and the open.
  if (!platform::IsSameFile(opened, info)) {
    return Refuse(path, "it was replaced while it was being read");
  }
  if (text->size() > largest) return Refuse(path, too_large);
  *found = true;
  return Status();
}

Status WriteRecordFile(platform::Platform& os, const std::string& path, bool shared,
                       std::string_view title, std::string_view body) {
  return WriteRecordFile(os, path, shared, title, std::span<const std::string_view>(&body, 1),
                         nullptr);
}

Status WriteRecordFile(platform::Platform& os, const std::string& path, bool shared,
                       std::string_view title, std::span<const std::string_view> body,
                       File* kept) {
  File file(&os);
  RETURN_IF_ERROR(os.CreateExclusive(path, shared, file.out()));
  // The header goes first, in a write of its own: a record cut anywhere
  // reads as cut short. The body is not copied, however large, and not
  // kept in memory: it is read back only by a recovery.
  Status status = os.Write(file.get(), HeaderFor(title, body));
  for (size_t i = 0; i < body.size() && status.ok(); ++i) {
    status = os.WriteUncached(file.get(), body[i]);
  }
  if (status.ok()) status = os.Sync(file.get());
  if (status.ok() && kept == nullptr) status = file.Close();
  if (status.ok()) status = os.SyncFolder(platform::ParentOf(path));
  if (!status.ok()) {
    file.CloseIgnoringError();
    const Status failed = Status::Error("cannot write", path, status.reason(), status.code());
    return failed.With(RemoveIfPresent(os, path));
  }
  if (kept != nullptr) {
    kept->CloseIgnoringError();  // nothing was written through it
    *kept->out() = *file.out();
    *file.out() = platform::kNoHandle;
  }
  return Status();
}

Status ReplaceRecordFile(platform::Platform& os, const std::string& path, std::string_view title,
                         std::string_view body) {
  const std::string record = HeaderFor(title, std::span<const std::string_view>(&body, 1)) +
                             std::string(body);
  return ReplaceFileContents(os, path, record);
}

Status AddRecordPart(platform::Platform& os, File* record, const std::string& path,
                     std::string_view title, std::string_view body) {
  const std::span<const std::string_view> parts(&body, 1);
  Status status = os.Write(record->get(), HeaderFor(title, parts));
  if (status.ok()) status = os.Write(record->get(), body);
  if (status.ok()) status = os.Sync(record->get());
  if (status.ok()) status = record->Close();
  record->CloseIgnoringError();
  if (!status.ok()) return Status::Error("cannot write", path, status.reason(), status.code());
  return Status();
}

bool IsCutWithinHeader(std::string_view text, std::string_view title) {
  if (text.find('\n') != std::string_view::npos) return false;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.size() <= title.size()) return title.substr(0, text.size()) == text;
  // The title, then some of the numbers and checks: at most a length of 20
  // digits and two checks of 8, with their spaces.
  if (text.substr(0, title.size()) != title || text[title.size()] != ' ' ||
      text.size() > title.size() + 1 + 20 + 1 + 8 + 1 + 8) {
    return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(title.size()), text.end(),
                     [](char c) { return c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

RecordState OpenSealedRecord(std::string_view text, std::string_view title,
                             std::string_view* body) {
  std::string_view after;
  const RecordState state = OpenSealedRecordFollowed(text, title, body, &after);
  if (state == RecordState::kWhole && !after.empty()) return RecordState::kDamaged;
  return state;
}

RecordState OpenSealedRecordFollowed(std::string_view text, std::string_view title,
                                     std::string_view* body, std::string_view* after) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return IsCutWithinHeader(text, title) ? RecordState::kCutShort : RecordState::kDamaged;
  }
  std::string_view fields = text.substr(0, end);
  if (fields.substr(0, title.size()) != title || fields.size() <= title.size() ||
      fields[title.size()] != ' ') {
    return RecordState::kDamaged;
  }
  fields.remove_prefix(title.size() + 1);
  // length, body check, header check
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const size_t space = fields.find(' ');
    part = fields.substr(0, space);
    fields.remove_prefix(space == std::string_view::npos ? fields.size() : space + 1);
  }
  uint64_t length = 0;
  uint32_t body_check = 0;
  uint32_t header_check = 0;
  if (!fields.empty() || !ParsePlainNumber(parts[0], &length) ||
      !ParseHex8(parts[1], &body_check) || !ParseHex8(parts[2], &header_check)) {
    return RecordState::kDamaged;
  }
  const std::string_view before_check = text.substr(0, end - 8);
  if (Crc32c(before_check) != header_check) return RecordState::kDamaged;
  std::string_view rest = text.substr(end + 1);
  // The length is vouched for: fewer bytes than it says is a write that
  // never completed.
  if (rest.size() < length) return RecordState::kCutShort;
  const std::string_view own = rest.substr(0, static_cast<size_t>(length));
  if (Crc32c(own) != body_check) return RecordState::kDamaged;
  *body = own;
  *after = rest.substr(own.size());
  return RecordState::kWhole;
}

Status CheckRemovable(platform::Platform& os, const std::string& path) {
  bool allowed = false;
  RETURN_IF_ERROR(os.MayRemove(path, &allowed));
  if (allowed) return Status();
  return Refuse(path, "this account may not remove it, so could not finish what it records "
                      "(run the program as the record's owner or as the administrator)");
}

Status RemoveDurably(platform::Platform& os, const std::string& path) {
  RETURN_IF_ERROR(RemoveIfPresent(os, path));
  return os.SyncFolder(platform::ParentOf(path));
}

bool ParsePlainNumber(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

Status SettleUncheckedRecord(platform::Platform& os, RecordState state, const std::string& path,
                             const std::string& look_at, std::vector<std::string>* warnings,
                             bool* play) {
  *play = false;
  switch (state) {
    case RecordState::kCutShort:
      warnings->push_back("removed " + path + ": it is incomplete");
      return RemoveDurably(os, path);
    case RecordState::kDamaged:
      return Status::Error("stopped at", path,
                           "the record is damaged, so nothing of it is played back; it is left "
                           "as it is, and nothing was changed (look at " +
                               look_at + ", then remove it)");
    case RecordState::kWhole:
      break;
  }
  *play = true;
  return Status();
}
