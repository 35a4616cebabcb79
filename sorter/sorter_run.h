// One run of the sorter.
#ifndef SORTER_SORTER_RUN_H_
#define SORTER_SORTER_RUN_H_

#include <string>
#include <vector>

#include "common/os/platform.h"
#include "common/base/status.h"

// When the incoming list of `dir` exists as an ordinary file: classifies
// it into the four lists, prunes them, appends them to the category files,
// and archives the incoming list (which deletes it). Without an incoming
// list it does nothing. `archive_folder` is the outcome of making the
// archive folder, which matters only when there is a list to archive.
//
// All or nothing (run_journal.h): on failure every category file is as it
// was and the incoming list is in place, unless the failure came after
// the archive step, when the run has committed and only its clean-up is
// left to the next run's recovery.
Status SortIncomingList(platform::Platform& os, const std::string& dir,
                        const Status& archive_folder, std::vector<std::string>* warnings);

// The whole run, in order: lock the program directory, recover what an
// interrupted run left, make the archive folder, sort the incoming list,
// unlock, run the deduplicator's pass (RunDeduplicatorPass). The
// deduplicator is started only when the run succeeded.
Status SorterRun(platform::Platform& os, std::vector<std::string>* warnings);

// Runs the deduplicator at `path` and waits for its pass to end, so that
// the sorter's outcome is the whole chain's: an error when its pass fails
// (or a signal ends it), kBusy when it put its pass off (exit status
// kExitBusy). The deduplicator reports its own failure itself. One that
// cannot be started at all goes unreported.
Status RunDeduplicatorPass(platform::Platform& os, const std::string& path);

// SorterRun on the running system, started with these arguments
// (RunOnThisSystem). Returns the process's exit status: 0 for a completed
// run; otherwise the error has been reported on stderr.
int RunSorter(int argc, const char* const* argv);

#endif  // SORTER_SORTER_RUN_H_
