// Deduplicator: rewrites each category file without empty lines and
// without repeats.
//
// Lines that are equal with letter case ignored are repeats; the first one
// is kept, in its own letter case and at its own place. A line containing
// "~~" is always kept, repeats included. Repeats are looked for within one
// file only. A rewritten file holds its kept lines, each followed by CR LF,
// then one empty line, so a second pass over it gives the same bytes. Lines
// are never trimmed.
#ifndef DEDUP_DEDUPLICATOR_H_
#define DEDUP_DEDUPLICATOR_H_

#include <string>
#include <string_view>

#include "common/item_list.h"
#include "common/status.h"
#include "dedup/unique_lines.h"

class Deduplicator {
 public:
  // Fills the list from the file `sFile` (a full path), dropping empty
  // lines and repeats. A missing or non-regular file leaves the list empty.
  // REQUIRES: the list is empty (SaveFile empties it).
  Status LoadFile(const std::string& sFile);

  // Drains the list into `sFile`, replacing its contents atomically. When
  // the list is empty the file is left untouched: neither created nor
  // truncated. On failure the file is as it was.
  Status SaveFile(const std::string& sFile);

 private:
  ItemList list_;
};

// One pass over the category files of `dir`, in the order Denied_Socks,
// IPBanned, BattleNet, HTTP: each is loaded, then saved. What a killed run
// left behind is put right first (PutRightInterruptedWork). Stops at the
// first error, leaving that file as it was and the later ones unprocessed.
Status CleanAllFiles(const std::string& dir);

// The whole program: lock the program directory, clean all files. Returns
// the process's exit status, having reported any error on stderr.
int RunDeduplicator();

#endif  // DEDUP_DEDUPLICATOR_H_
