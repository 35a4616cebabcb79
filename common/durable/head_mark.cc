#include "common/durable/head_mark.h"

#include <algorithm>

#include "common/durable/checksum.h"
#include "common/durable/durable_file.h"

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::Platform;

uint32_t HeadMarkOf(std::string_view head) {
  return Crc32c(head.substr(head.size() - std::min<uint64_t>(head.size(), kHeadMarkBytes)));
}

Status ReadHeadMark(Platform& os, const File& file, const std::string& path, uint64_t offset,
                    uint32_t* mark) {
  const uint64_t start = offset - std::min(offset, kHeadMarkBytes);
  std::string bytes(static_cast<size_t>(offset - start), '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    size_t got = 0;
    const Status status =
        os.ReadAt(file.get(), start + used, bytes.data() + used, bytes.size() - used, &got);
    if (!status.ok()) return Status::Error("cannot read", path, status.reason(), status.code());
    if (got == 0) break;
    used += got;
  }
  bytes.resize(used);
  *mark = Crc32c(bytes);
  return Status();
}

Status HoldsHeadMark(Platform& os, const std::string& path, const FileInfo& info,
                     uint64_t offset, uint32_t mark, bool* holds) {
  *holds = false;
  if (offset == 0 || info.kind != FileKind::kRegular || info.size < offset) return Status();
  File file(&os);
  bool same = false;
  RETURN_IF_ERROR(OpenAsLookedAt(os, path, /*follow=*/info.link, info, &file, &same));
  if (!same) return Status();
  uint32_t found = 0;
  RETURN_IF_ERROR(ReadHeadMark(os, file, path, offset, &found));
  *holds = found == mark;
  return Status();
}
