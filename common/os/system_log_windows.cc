// The Application event log, written through the event source API.
#include "common/os/system_log.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "common/os/wide_names.h"

void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message) {
  // An unregistered source logs under its own name; Event Viewer then shows
  // the line as the event's inserted string, beside a note that the source
  // has no message file.
  HANDLE source = RegisterEventSourceW(nullptr, platform::Widen(program).c_str());
  if (source == nullptr) return;  // no log to write to (see the contract)
  // The line is UTF-8, as every text of the programs on Windows; the log
  // takes it as UTF-16.
  const std::wstring line = platform::Widen(
      std::string(program) + (severity == LogSeverity::kError ? ": " : ": warning: ") + message);
  const wchar_t* strings[] = {line.c_str()};
  // Event 1, category 0, the line as its one string. Its result is not
  // looked at: a report that fails loses nothing, as the line is on stderr
  // and the exit status is set, and there is nowhere else to say it.
  ReportEventW(source,
               severity == LogSeverity::kError ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, 0,
               1, nullptr, 1, 0, strings, nullptr);
  // A release that fails leaves a handle that the process's end, a moment
  // later, releases anyway.
  DeregisterEventSource(source);
}
