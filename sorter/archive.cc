#include "sorter/archive.h"

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"

using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

namespace {

// POSIX's S_IWOTH.
constexpr uint32_t kOthersMayWrite = 0002;

std::string CopyPath(const std::string& dir, const std::string& name) {
  return platform::JoinPath(platform::JoinPath(dir, kArchiveFolder), name);
}

}  // namespace

std::string ArchiveCopyName(const std::string& date, int32_t ticks) {
  return "CP_" + date + "_" + std::to_string(ticks) + ".txt";
}

Status MakeArchiveFolder(Platform& os, const std::string& dir) {
  const std::string folder = platform::JoinPath(dir, kArchiveFolder);
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(folder, &info));
  if (info.kind == FileKind::kAbsent && !info.link) {
    Status created = os.CreateFolder(folder);
    if (created.ok()) {
      // Like the lists folder, so that whichever account runs next can
      // archive into it; but only its owner (and its group, where it may
      // write there) may make names in it. (Windows: the bits are the
      // folder's attributes, and a new folder takes its access from its
      // parent, CopyFolderAttributes does nothing.)
      FileInfo lists;
      RETURN_IF_ERROR(os.Stat(dir, &lists));
      lists.mode &= ~kOthersMayWrite;
      RETURN_IF_ERROR(AttributesCopiedAsKept(os.CopyFolderAttributes(folder, lists)));
      return os.SyncFolder(dir);
    }
    if (!created.IsExists()) return created;
    RETURN_IF_ERROR(os.Stat(folder, &info));
  }
  if (info.kind != FileKind::kFolder) {
    return Status::Error("cannot create the folder", folder, "a file of that name is in the way");
  }
  if (info.link && !info.link_owned_by_me_or_root) {
    return Status::Error("cannot use the folder", folder,
                         "it is a link that belongs to another user");
  }
  // The steps after this one reach the folder by its name again. Its owner
  // may rename it away and put a link in its place at any moment, in a
  // folder with the sticky bit too; the accounts trusted with the folder
  // will not. Asked after the look above, of the name itself: a link put
  // there since is asked for its own owner.
  bool trusted = false;
  std::string owner;
  RETURN_IF_ERROR(os.IsTrustedFolderOwner(folder, &trusted, &owner));
  if (!trusted) {
    return Status::Error("cannot use the folder", folder,
                         "it belongs to another user (" + owner + ")");
  }
  return Status();
}

Status ChooseArchiveCopy(Platform& os, const std::string& dir, std::string* name) {
  const int32_t ticks = os.TickCount();
  const std::string date = os.LocalDate();
  *name = ArchiveCopyName(date, ticks);
  const std::string copy = CopyPath(dir, *name);
  FileInfo info;
  RETURN_IF_ERROR(os.Stat(copy, &info));
  if (info.kind != FileKind::kAbsent || info.link) {
    return Status::Error("cannot create", copy, "an archive copy of that name exists",
                         Status::Code::kExists);
  }
  return Status();
}

Status ArchiveIncomingList(Platform& os, const std::string& dir, const IncomingList& incoming,
                           const std::string& name, bool* archived) {
  return MoveToNewFile(os, incoming.path(), incoming.file(), incoming.text(), incoming.info(),
                       CopyPath(dir, name), archived);
}
