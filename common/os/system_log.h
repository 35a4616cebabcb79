// The operating system's own log, where its administrators look for what
// went wrong in a program that runs in the background.
#ifndef COMMON_OS_SYSTEM_LOG_H_
#define COMMON_OS_SYSTEM_LOG_H_

#include <string>

// How much a line in the log matters: a failed run, a warning (a run that
// went on, or one put off for a later run, with something to tell), or
// the report of what a run did.
enum class LogSeverity { kError, kWarning, kInfo };

// Records `message`, one line of a run's report without the program's
// name, at `severity`, under the name `program`. Best effort: it never
// blocks for long, and a log that cannot be written is passed over
// silently, since the same line has already gone to stderr and the exit
// status tells a failure in any case.
//
// POSIX: syslog(3), facility user, identifier `program`, priority err,
// warning or info; under systemd the line lands in the journal under that
// identifier (journalctl -t Sorvane -t Mellick).
// Windows: an error, warning or information event in the Application
// event log, source `program`.
void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message);

// Records `line`, the report of what a run did, in the system's log at
// kInfo, and prints it as "<program>: <line>" on stdout when stdout is a
// terminal, for someone who started the program by hand; never when it
// is a file or a pipe, so that a service's or a scheduled task's output
// stays empty. Best effort, as ReportToSystemLog: a line that cannot be
// written is passed over.
// Windows: the programs are GUI programs, whose stdout is a console only
// when the caller handed one over; when the caller handed none, the line
// goes to the console of the program that started this one, if it has
// one (cmd.exe, PowerShell, a Sorvane started from them).
void ReportRunLine(const char* program, const std::string& line);

#endif  // COMMON_OS_SYSTEM_LOG_H_
