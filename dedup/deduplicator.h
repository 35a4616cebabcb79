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
#include <vector>

#include "common/text/item_list.h"
#include "common/os/platform.h"
#include "common/base/status.h"
#include "dedup/unique_lines.h"

class Deduplicator {
 public:
  explicit Deduplicator(platform::Platform* os) : os_(os) {}

  // Fills the list from the file `sFile` (a full path), dropping empty
  // lines and repeats. A missing or non-ordinary file leaves the list
  // empty, and so does a link that belongs to another user (reported in
  // `*warnings`).
  // REQUIRES: the list is empty (SaveFile empties it).
  Status LoadFile(const std::string& sFile, std::vector<std::string>* warnings);

  // Drains the list into `sFile`, replacing its contents atomically. When
  // the list is empty the file is left untouched: neither created nor
  // truncated; and so it is when the file holds its rewrite already, which
  // then costs no write at all. When the rewrite keeps most of the file's
  // beginning, only its end is written (tail_rewrite.h). A read-only file
  // is refused. On failure the file is as it was.
  Status SaveFile(const std::string& sFile);

 private:
  platform::Platform* os_;
  ItemList list_;
  // The file that LoadFile read is byte for byte what SaveFile would write.
  bool unchanged_ = false;
  bool read_only_ = false;
  // The file as it was read, how much of its beginning the rewrite keeps,
  // and (when only its end is to be written) the bytes after that.
  platform::FileInfo info_;
  size_t kept_ = 0;
  bool tail_only_ = false;
  std::string old_tail_;
  // The buffer of the last file, for the next one to be read into.
  std::string spare_;
};

// How many bytes at the beginning of `text` the drain of `list`, loaded
// from it, gives back unchanged: the items that stand, one after another
// and each followed by CR LF, at the very start of the text. `*whole`:
// every item of the list is among them.
size_t UnchangedPrefix(std::string_view text, const ItemList& list, bool* whole);

// Whether a rewrite that keeps `kept` of a file's `size` bytes writes only
// the rest (ReplaceTail) rather than the whole file: when the rest is at
// most an eighth of the file, so that the old end is cheap to keep aside.
bool RewritesTailOnly(size_t kept, size_t size);


// One pass over the category files of `dir`, in the order Denied_Socks,
// IPBanned, BattleNet, HTTP: each is loaded, then saved. What an
// interrupted run left behind is recovered first (RecoverInterruptedWork).
// Stops at the first error, leaving that file as it was and the later ones
// unprocessed; memory that runs out part-way is such an error too.
Status CleanAllFiles(platform::Platform& os, const std::string& dir,
                     std::vector<std::string>* warnings);

// The whole pass: lock the program directory, clean all files.
Status DeduplicatorRun(platform::Platform& os, std::vector<std::string>* warnings);

// DeduplicatorRun on the running system, started with these arguments
// (RunOnThisSystem). Returns the process's exit status, having reported
// any error on stderr.
int RunDeduplicator(int argc, const char* const* argv);

#endif  // DEDUP_DEDUPLICATOR_H_
