// The operating system's own log, where its administrators look for what
// went wrong in a program that runs in the background.
#ifndef COMMON_OS_SYSTEM_LOG_H_
#define COMMON_OS_SYSTEM_LOG_H_

#include <string>

// How much a line in the log matters: a failed run, or a warning (a run
// that went on, or one put off for a later run, with something to tell).
enum class LogSeverity { kError, kWarning };

// Records `message`, one line of a run's report without the program's
// name, at `severity`, under the name `program`. Best effort: it never
// blocks for long, and a log that cannot be written is passed over
// silently, since the same line has already gone to stderr and the exit
// status tells a failure in any case.
//
// POSIX: syslog(3), facility user, identifier `program`, priority err or
// warning; under systemd the line lands in the journal under that
// identifier (journalctl -t Sorvane -t Mellick).
// Windows: an error or warning event in the Application event log, source
// `program`.
void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message);

#endif  // COMMON_OS_SYSTEM_LOG_H_
