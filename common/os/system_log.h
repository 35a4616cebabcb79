// The operating system's own log of failures and warnings, where its
// administrators look for what went wrong in a program that runs in the
// background.
#ifndef COMMON_OS_SYSTEM_LOG_H_
#define COMMON_OS_SYSTEM_LOG_H_

#include <string>

// Records `line`, one failed run's message, as an error of the event source
// named `program` in the system's log. Best effort: it never blocks for
// long, and a log that cannot be written is passed over silently, since the
// same line has already gone to stderr and the exit status tells the
// failure in any case.
//
// Windows: an error event in the Application event log, source `program`.
// Elsewhere it does nothing: there a service manager takes stderr into its
// journal.
void ReportToSystemLog(const char* program, const std::string& line);

// Records `line`, one warning of a run (something found and put right, or
// left alone, that an administrator should know of), as a warning of the
// event source `program`; best effort, as ReportToSystemLog.
//
// Windows: a warning event in the Application event log, source `program`:
// a program with no console has nowhere else to say it. Elsewhere it does
// nothing, as ReportToSystemLog.
void ReportWarningToSystemLog(const char* program, const std::string& line);

#endif  // COMMON_OS_SYSTEM_LOG_H_
