#include "dedup/deduplicator.h"

#include <cstring>
#include <new>

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"
#include "common/text/line_reader.h"
#include "common/os/platform.h"
#include "common/run/program.h"
#include "common/durable/tail_rewrite.h"

namespace {

constexpr char kProgram[] = "Mellick";

constexpr const char* kFilesInOrder[] = {kDeniedSocksFile, kIpBannedFile,
                                         kBattleNetFile, kHttpFile};

}  // namespace

Status Deduplicator::LoadFile(const std::string& sFile, std::vector<std::string>* warnings) {
  unchanged_ = false;
  tail_only_ = false;
  platform::FileInfo named;
  RETURN_IF_ERROR(os_->Stat(sFile, &named));
  if (!platform::IsVisibleRegularFile(named)) return Status();
  if (!named.link_owned_by_me_or_root) {
    warnings->push_back("left " + sFile + " alone: it is a link that belongs to another user");
    return Status();
  }
  try {
    // The buffer of the file before is used again: its pages are in
    // memory already.
    std::string contents;
    contents.swap(spare_);
    // With room for the rewrite to end the last line and add the final
    // empty line, the list builds it in the file's own buffer (a buffer
    // too small goes first, so that the two are never held at once).
    constexpr uint64_t kRoomForRewrite = 2 + ItemList::kRoomAfterBlock;
    if (named.size < contents.max_size() - kRoomForRewrite &&
        contents.capacity() < named.size + kRoomForRewrite) {
      std::string().swap(contents);
      contents.reserve(static_cast<size_t>(named.size + kRoomForRewrite));
    }
    platform::FileInfo info;
    RETURN_IF_ERROR(ReadWholeFile(*os_, sFile, /*follow=*/named.link, &contents, &info));
    read_only_ = info.read_only;
    info_ = info;
    // The list holds the file's bytes and builds the rewrite in them.
    const std::string_view text = list_.AdoptText(std::move(contents));
    AddUniqueLines(text, &list_);
    bool whole = false;
    kept_ = UnchangedPrefix(text, list_, &whole);
    // Every item in place, and nothing after them but the one empty line:
    // the rewrite would give these very bytes.
    unchanged_ = whole && kept_ + 2 == text.size() && text[kept_] == '\r' &&
                 text[kept_ + 1] == '\n';
    tail_only_ = !unchanged_ && RewritesTailOnly(kept_, text.size());
    old_tail_.clear();
    if (tail_only_) old_tail_.assign(text.substr(kept_));
  } catch (const std::bad_alloc&) {
    list_.Clear();
    return OutOfMemory("reading", sFile);
  }
  return Status();
}

Status Deduplicator::SaveFile(const std::string& sFile) {
  if (unchanged_ || list_.size() == 0) {
    // Nothing to write: the file holds its rewrite already, or no entry.
    spare_ = list_.ClearAndGiveBackText();
    return Status();
  }
  if (read_only_) {
    spare_ = list_.ClearAndGiveBackText();
    return Status::Error("cannot rewrite", sFile, "the file is read-only");
  }
  std::string block;
  try {
    block = list_.Drain();
    block += "\r\n";
  } catch (const std::bad_alloc&) {
    list_.Clear();
    return OutOfMemory("rewriting", sFile);
  }
  Status status;
  if (tail_only_) {
    const std::string_view new_tail = std::string_view(block).substr(kept_);
    status = ReplaceTail(*os_, sFile, info_, kept_, old_tail_, new_tail);
    old_tail_.clear();
  } else {
    status = ReplaceFileContents(*os_, sFile, block);
  }
  spare_ = std::move(block);
  return status;
}

size_t UnchangedPrefix(std::string_view text, const ItemList& list, bool* whole) {
  size_t pos = 0;
  *whole = false;
  for (size_t i = 0;; ++i) {
    if (i == list.size()) {
      *whole = true;
      break;
    }
    const std::string_view item = list.ItemAt(i);
    const size_t end = pos + item.size();
    if (item.data() != text.data() + pos || end + 2 > text.size() || text[end] != '\r' ||
        text[end + 1] != '\n') {
      break;
    }
    pos = end + 2;
  }
  return pos;
}

bool RewritesTailOnly(size_t kept, size_t size) { return kept > 0 && size - kept <= size / 8; }

Status CleanAllFiles(platform::Platform& os, const std::string& dir,
                     std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(RecoverInterruptedWork(os, dir, warnings));
  Deduplicator deduplicator(&os);
  for (const char* name : kFilesInOrder) {
    const std::string path = platform::JoinPath(dir, name);
    try {
      RETURN_IF_ERROR(deduplicator.LoadFile(path, warnings));
      RETURN_IF_ERROR(deduplicator.SaveFile(path));
    } catch (const std::bad_alloc&) {
      // Memory ran out in the midst of a rewrite: what it left (its
      // temporary file, or a cut file and the record of its end) is put
      // right at once, as the next run's recovery would.
      return OutOfMemory("rewriting", path).With(RecoverInterruptedWork(os, dir, warnings));
    }
  }
  return Status();
}

Status DeduplicatorRun(platform::Platform& os, std::vector<std::string>* warnings) {
  std::string dir;
  platform::DirectoryLock lock(&os);
  RETURN_IF_ERROR(BeginRun(os, &dir, &lock));
  return CleanAllFiles(os, dir, warnings);
}

int RunDeduplicator(int argc, const char* const* argv) {
  static const ProgramDescription kDeduplicator = {
      kProgram, "the deduplicator",
      "Rewrites Denied_Socks.txt, IPBanned.txt, BattleNet.txt and HTTP.txt\n"
      "without empty lines and without repeats (lines equal but for letter\n"
      "case), keeping every line that contains \"~~\". Sorvane runs it at the\n"
      "end of each of its runs.\n"};
  return RunOnThisSystem(kDeduplicator, DeduplicatorRun, argc, argv);
}
