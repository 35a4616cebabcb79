// The Application event log, written through the event source API.
#include "common/os/system_log.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message) {
  // An unregistered source logs under its own name; Event Viewer then shows
  // the line as the event's inserted string, beside a note that the source
  // has no message file.
  HANDLE source = RegisterEventSourceA(nullptr, program);
  if (source == nullptr) return;  // no log to write to (see the contract)
  const std::string line = std::string(program) +
                           (severity == LogSeverity::kError ? ": " : ": warning: ") + message;
  const char* strings[] = {line.c_str()};
  // Event 1, category 0, the line as its one string. Its result is not
  // looked at: a report that fails loses nothing, as the line is on stderr
  // and the exit status is set, and there is nowhere else to say it.
  ReportEventA(source,
               severity == LogSeverity::kError ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, 0,
               1, nullptr, 1, 0, strings, nullptr);
  // A release that fails leaves a handle that the process's end, a moment
  // later, releases anyway.
  DeregisterEventSource(source);
}
