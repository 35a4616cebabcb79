// One run of the sorter.
#ifndef SORTER_SORTER_RUN_H_
#define SORTER_SORTER_RUN_H_

#include <string>
#include <vector>

#include "common/os/platform.h"
#include "common/parallel/background_release.h"
#include "common/base/status.h"
#include "sorter/writer_wait.h"

// When there is an incoming list in `dir` (incoming.h): takes it,
// classifies it into the four lists, prunes them, appends them to the
// category files, and archives the list (which deletes it); then does the
// same with whatever other programs wrote to it late. Without an incoming
// list it does nothing. `archive_folder` is the outcome of making the
// archive folder, which matters only when there is a list to archive.
// Each list, once committed, is reported in one line (sort_report.h).
//
// All or nothing for each list sorted (run_journal.h): on failure every
// category file is as it was and the incoming list is in place, unless the
// failure came after the archive step, when the run has committed and only
// its clean-up (with the lines written to the list late, as a list of
// their own) is left to the next run's recovery. kBusy when another
// program holds the list open: nothing was changed.
// The bytes read go to `release`, when given, once the run is done with
// them.
// REQUIRES: the caller holds the lock of `dir`.
Status SortIncomingList(platform::Platform& os, const std::string& dir,
                        const Status& archive_folder, WriterWait* wait,
                        std::vector<std::string>* warnings,
                        BackgroundRelease* release = nullptr);

// The whole run, in order: wait, without the folder's lock, until no other
// program holds the incoming list (writer_wait.h); lock the program
// directory, recover what an interrupted run left, make the archive folder,
// sort the incoming list, unlock; run the deduplicator's pass
// (RunDeduplicatorPass). A list that another program opened in between is
// waited for again, within the same bound. A lock that another run keeps
// for all of kLockWait puts the run off (kBusy, nothing touched) without
// a second wait. The deduplicator is started only when the run succeeded.
Status SorterRun(platform::Platform& os, std::vector<std::string>* warnings);

// Runs the deduplicator at `path` and waits for its pass to end, so that
// the sorter's outcome is the whole chain's: an error when its pass fails
// (or a signal ends it), kBusy when it put its pass off (exit status
// kExitBusy). The deduplicator reports its own failure itself; one that
// cannot be started at all (missing, say) is an error of the sorter's, whose
// line says that the sorting is done.
Status RunDeduplicatorPass(platform::Platform& os, const std::string& path);

// SorterRun on the running system, started with these arguments
// (RunOnThisSystem). Returns the process's exit status: 0 for a completed
// run, kExitBusy for a list another program held open throughout;
// otherwise the error has been reported on stderr.
int RunSorter(int argc, const char* const* argv);

#endif  // SORTER_SORTER_RUN_H_
