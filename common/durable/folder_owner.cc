#include "common/durable/folder_owner.h"

using platform::FileInfo;

Status HandToFolderOwner(platform::Platform& os, platform::Handle file,
                         const std::string& folder) {
  FileInfo dir;
  RETURN_IF_ERROR(os.Stat(folder, &dir));
  FileInfo info;
  RETURN_IF_ERROR(os.StatHandle(file, &info));
  if (info.owner == dir.owner) return Status();
  FileInfo like = info;
  like.owner = dir.owner;
  like.group = dir.group;
  return os.CopyAttributes(file, like);
}
