// One run of the sorter.
#ifndef SORTER_SORTER_RUN_H_
#define SORTER_SORTER_RUN_H_

#include <string>

#include "common/status.h"

// When the incoming list of `dir` exists as an ordinary file: classifies
// it into the four lists, prunes them, appends them to the category files,
// and archives and deletes the incoming list. Without an incoming list it
// does nothing. Stops at the first error; what was done stays done, and
// the incoming list stays in place unless it was archived.
Status SortIncomingList(const std::string& dir);

// The whole run, in order: lock the program directory, put right what a
// killed run left in the category files, ensure the archive folder, sort
// the incoming list, unlock, start the deduplicator. Returns the process's
// exit status: 0 for a completed run; otherwise the error has been
// reported on stderr and the deduplicator is not started.
int RunSorter();

#endif  // SORTER_SORTER_RUN_H_
