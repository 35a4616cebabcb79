#include "common/durable/record_file.h"

#include "common/durable/durable_file.h"

using platform::FileInfo;
using platform::FileKind;

Status ReadRecordFile(platform::Platform& os, const std::string& path, uint64_t largest,
                     std::string* text, bool* found, std::vector<std::string>* warnings) {
  *found = false;
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.kind == FileKind::kAbsent && !info.link) return Status();
  bool ours = info.kind == FileKind::kRegular && !info.link && info.owned_by_me &&
              info.size <= largest;
  if (ours) {
    // The name may have changed since the look: the open file is checked.
    FileInfo opened;
    RETURN_IF_ERROR(ReadWholeFile(os, path, /*follow=*/false, text, &opened));
    ours = platform::IsSameFile(opened, info) && opened.owned_by_me && text->size() <= largest;
  }
  if (!ours) {
    warnings->push_back("removed " + path + ": it is not a record of this program's");
    return RemoveDurably(os, path);
  }
  *found = true;
  return Status();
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
