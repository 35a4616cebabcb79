// Waiting for the program that writes the incoming list.
//
// A checker may still hold the list open when the sorter starts (a trigger
// fires when the list appears, not when it is closed), or open it again
// while a run sorts it. The run waits for it, gently and for a bounded
// time, and without the folder's lock, so that the deduplicator and other
// runs go on meanwhile. How a writer that still holds the list is seen:
// - a write lease (Linux, a list of the running user's, or as root, on a
//   local disk): it is refused while another program has the list open;
// - the sharing modes of Windows: a list held open by its writer cannot be
//   opened at all;
// - where neither is to be had (another account's list, network and FUSE
//   file systems): the list counts as held while its size or time changes
//   from one look to the next, kQuietTime apart.
#ifndef SORTER_WRITER_WAIT_H_
#define SORTER_WRITER_WAIT_H_

#include <chrono>
#include <string>

#include "common/base/status.h"
#include "common/os/platform.h"

// How long one run waits for writers, in all: its pauses add up to at
// most kLongest.
class WriterWait {
 public:
  static constexpr std::chrono::milliseconds kPoll{1000};
  static constexpr std::chrono::milliseconds kQuietTime{2000};
  static constexpr std::chrono::milliseconds kLongest{180000};

  explicit WriterWait(platform::Platform* os) : os_(os) {}

  // Sleeps `duration` and returns true; returns false at once when that
  // would take the run's waiting past kLongest.
  bool Pause(std::chrono::milliseconds duration);

 private:
  platform::Platform* os_;
  std::chrono::milliseconds waited_{0};
};

// What a look at a list open in `file` tells about other writers.
enum class Writers { kNone, kHolding, kNoLease };

// Asks for a lease on `file`: kNone when it is granted (and then held),
// kHolding when another program has the file open, kNoLease when the
// system offers none for it, or when the file is not on a local disk
// (Platform::IsOnLocalDisk), where a lease would not see every writer.
// Other failures are returned.
Status LeaseOrLookForWriters(platform::Platform& os, const platform::File& file,
                             Writers* writers);

// Whether the open `file`, described as `then`, keeps its size and time
// for kQuietTime, waiting through `wait`: kOutOfTime, without a look, when
// the run's waiting is used up.
enum class Quiet { kQuiet, kChanged, kOutOfTime };
Status StaysQuiet(platform::Platform& os, const platform::File& file,
                  const platform::FileInfo& then, WriterWait* wait, Quiet* quiet);

// Returns once no other program holds the incoming list of `dir` (the list
// an interrupted run took, when it left one, else CProxies.txt), changing
// nothing and without the folder's lock. Ok at once when there is no list
// (or nothing the run would take as one). kBusy, with a line that names
// the list, when the wait runs out.
Status WaitForWriter(platform::Platform& os, const std::string& dir, WriterWait* wait);

#endif  // SORTER_WRITER_WAIT_H_
