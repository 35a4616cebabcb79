// What both programs' entry points share.
#ifndef COMMON_PROGRAM_H_
#define COMMON_PROGRAM_H_

#include <chrono>

#include <string>

#include "common/platform.h"
#include "common/status.h"
#include "common/watchdog.h"

// How long a program waits for another run in the same folder to let go of
// the folder's lock before it gives up, touching nothing: as long as the
// watchdog would let an idle program live.
constexpr std::chrono::milliseconds kLockWait = 3 * Watchdog::kInterval;

// The start every run shares: prepares the process, finds the program
// directory and takes its lock (waiting at most kLockWait). On success
// `*dir` is the program directory and `*lock` is held.
Status BeginRun(std::string* dir, platform::DirectoryLock* lock);

// Puts right what a run killed part-way left in the category files of
// `dir`: a rewrite's temporary file is removed and an unfinished append is
// undone, so that this run starts from whole files.
// REQUIRES: the caller holds the lock of `dir`.
void PutRightInterruptedWork(const std::string& dir);

// Prints "<program>: <status>" as one line on stderr, records the same line
// in the system's log (ReportToSystemLog) and returns the exit status of a
// failed run.
int ReportFailure(const char* program, const Status& status);

#endif  // COMMON_PROGRAM_H_
