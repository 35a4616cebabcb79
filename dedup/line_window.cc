#include "dedup/line_window.h"

#include <algorithm>
#include <cstring>

#include "common/text/case_fold.h"

size_t LineStartAfter(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  const void* cr = std::memchr(text.data() + at, '\r', text.size() - at);
  if (cr == nullptr) return text.size();
  size_t start = static_cast<size_t>(static_cast<const char*>(cr) - text.data()) + 1;
  if (start < text.size() && text[start] == '\n') ++start;
  return start;
}

// `hashes` holds, while the lines are grouped, each line's hash, or 0
// for a "~~" line.
void ScanPiece(std::string_view text, Piece* piece, std::vector<uint64_t>* hashes) {
  piece->lines.clear();
  piece->kept.clear();
  piece->empty = 0;
  hashes->clear();
  uint32_t counts[kShares] = {};
  // Lines not followed by CR LF (the text's last, or one that ends in CR
  // alone).
  size_t other_ends = 0;
  // The piece ends at a line start, so that its last line ends in it.
  for (size_t at = piece->begin; at < piece->end;) {
    const HashedLine scanned = HashLineAt(text, at);
    const size_t offset = at;
    at += scanned.size;
    const size_t end = at;
    if (at < text.size() && ++at < text.size() && text[at] == '\n') ++at;
    other_ends += at - end != 2;
    if (scanned.size == 0) {
      ++piece->empty;
      continue;
    }
    const bool always = scanned.has_tilde && AlwaysKept(text.substr(offset, scanned.size));
    piece->lines.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(scanned.size)});
    // A line that is always kept is judged by nobody.
    piece->kept.push_back(always ? 1 : 0);
    hashes->push_back(always ? 0 : scanned.hash);
    if (!always) ++counts[ShareOf(scanned.hash)];
  }
  piece->plain = piece->empty == 0 && other_ends == 0;
  uint32_t start = 0;
  for (size_t s = 0; s < kShares; ++s) {
    piece->share_start[s] = start;
    start += counts[s];
  }
  piece->share_start[kShares] = start;
  piece->by_share.resize(start);
  piece->verdicts.resize(start);
  uint32_t next[kShares];
  std::copy(piece->share_start, piece->share_start + kShares, next);
  for (size_t i = 0; i < hashes->size(); ++i) {
    if (piece->kept[i]) continue;
    const uint64_t hash = (*hashes)[i];
    piece->by_share[next[ShareOf(hash)]++] = {static_cast<uint32_t>(hash),
                                              static_cast<uint32_t>(i), piece->lines[i]};
  }
}
