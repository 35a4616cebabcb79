// The incoming list, as one sorter run reads and holds it.
//
// A checker may still be writing the list when the sorter starts, or write
// more, or put a new list in its place, while a run is sorting it. None of
// that may lose an entry: a run sorts the list only when it can tell that
// nobody else writes to it meanwhile, and otherwise leaves it in place for
// the next run.
// - Where the system offers write leases (Linux, for the owner of the
//   list or the administrator), the run takes one before reading. It is
//   granted only while no other program has the list open, and while it is
//   held, a program that opens the list waits until the run is over. A
//   run whose lease was asked for meanwhile does not commit.
// - Elsewhere, the list is looked at again just before it is archived:
//   the same file (device and inode), the same size and modification time
//   as when it was read. On Windows a list held open by its writer cannot
//   be opened at all.
#ifndef SORTER_INCOMING_H_
#define SORTER_INCOMING_H_

#include <string>
#include <vector>

#include "common/os/platform.h"
#include "common/base/status.h"

class IncomingList {
 public:
  explicit IncomingList(platform::Platform* os) : os_(os), file_(os) {}

  // Opens and reads the incoming list of `dir`, and keeps it open. Sets
  // `*present` false when there is none: missing, not an ordinary file, or
  // a link that belongs to another user (reported in `*warnings`).
  Status Read(const std::string& dir, bool* present, std::vector<std::string>* warnings);

  const std::string& path() const { return path_; }
  const std::string& text() const { return text_; }
  const platform::FileInfo& info() const { return info_; }
  const platform::File& file() const { return file_; }

  // Fails, with a message that the list stays for the next run, when the
  // list may have been written to since it was read.
  Status CheckUnchanged() const;

  // Fails when a lease was taken and another program has asked to open
  // the list since (it waits, and opens what the list's file is then).
  Status CheckLease() const;

  // Gives up the lease and closes the list.
  void Close() { file_.CloseIgnoringError(); }

 private:
  platform::Platform* os_;
  platform::File file_;
  std::string path_;
  std::string text_;
  platform::FileInfo info_;
  bool leased_ = false;
};

#endif  // SORTER_INCOMING_H_
