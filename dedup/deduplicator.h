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

#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/os/platform.h"
#include "dedup/rewrite_stream.h"
#include "dedup/unique_lines.h"

class Deduplicator {
 public:
  // `plan`: how the judging of a file's lines is shared out among threads
  // (tests give small sizes, so that small files take the threaded path).
  explicit Deduplicator(platform::Platform* os, const UniqueLinesPlan& plan = UniqueLinesPlan())
      : os_(os), plan_(plan), read_(os) {}

  // Reads the file `sFile` (a full path) and judges its lines, dropping
  // empty lines and repeats; the rewrite (rewrite_stream.h) is written as
  // they are judged, and SaveFile finishes it. A missing or non-ordinary
  // file is left alone, and so is a link that belongs to another user
  // (reported in `*warnings`). When memory runs out, std::bad_alloc comes
  // out of here with a temporary file of the rewrite possibly left, for
  // the recovery (RecoverInterruptedWork) to take away.
  Status LoadFile(const std::string& sFile, std::vector<std::string>* warnings);

  // Finishes the rewrite of `sFile`, the file LoadFile read, replacing its
  // contents atomically. A file with no line to keep is left untouched:
  // neither created nor truncated; and so it is when the file holds its
  // rewrite already, which then costs no write at all. When the rewrite
  // keeps most of the file's beginning, only its end is written
  // (tail_rewrite.h). A read-only file is refused. On failure the file is
  // as it was. On success `*outcome`, when given, tells what was written
  // (kNone also for a file LoadFile left alone).
  Status SaveFile(const std::string& sFile, RewriteOutcome* outcome = nullptr);

 private:
  platform::Platform* os_;
  UniqueLinesPlan plan_;
  // The bytes of the file, read into the buffer of the file before.
  std::string text_;
  std::optional<RewriteStream> stream_;
  // The file LoadFile read, kept open until its rewrite is done where it
  // may be replaced while open (Platform::MayReplaceWhileOpen): the last
  // close of a file replaced by its rewrite gives back its disk space,
  // which SaveFile then does not wait for (Platform::CloseWithoutWaiting).
  platform::File read_;

  void KeepOpenWhereReplacingLeavesNothing();
};


// One pass over the category files of `dir`, in the order Denied_Socks,
// IPBanned, BattleNet, HTTP: each is loaded, then saved. What an
// interrupted run left behind is recovered first (RecoverInterruptedWork).
// Stops at the first error, leaving that file as it was and the later ones
// unprocessed. Memory that runs out part-way on threads makes the file
// and those after it be done again on the calling thread alone; memory
// that runs out then, or that a plan of one thread runs out of, is such an
// error too. The lists it rewrote, also before an error, are reported in
// one line (pass_report.h). `plan`: as for Deduplicator.
Status CleanAllFiles(platform::Platform& os, const std::string& dir,
                     std::vector<std::string>* warnings,
                     const UniqueLinesPlan& plan = UniqueLinesPlan());

// The whole pass: lock the program directory, clean all files.
Status DeduplicatorRun(platform::Platform& os, std::vector<std::string>* warnings);

// DeduplicatorRun on the running system, started with these arguments
// (RunOnThisSystem). Returns the process's exit status, having reported
// any error on stderr.
int RunDeduplicator(int argc, const char* const* argv);

#endif  // DEDUP_DEDUPLICATOR_H_
