// The Application event log, written through the event source API.
#include "common/os/system_log.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "common/os/wide_names.h"

namespace {

WORD EventTypeOf(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kError: return EVENTLOG_ERROR_TYPE;
    case LogSeverity::kWarning: return EVENTLOG_WARNING_TYPE;
    case LogSeverity::kInfo: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// Whether the handle is a console's (a file or a pipe is not).
bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Whether stdout reaches a console, connecting it to the caller's console
// when the caller handed over no stdout at all (as ConnectOutputToCaller
// does for stdout alone, so that stderr stays as it was). Once connected,
// it stays so for the rest of the process.
bool StdoutIsConsole() {
  static const bool console = [] {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (IsConsole(out)) return true;
    // A file or a pipe the caller gave: not a terminal.
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) {
      return false;
    }
    // Fails when the caller has no console (Explorer, the Task Scheduler
    // starting the program itself, a service): no one to show the line.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    // A Ctrl+C typed there later is not for this run, which went on
    // unattached before; a program it starts (Mellick) inherits that.
    (void)SetConsoleCtrlHandler(nullptr, TRUE);
    return std::freopen("CONOUT$", "w", stdout) != nullptr;
  }();
  return console;
}

}  // namespace

void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message) {
  // An unregistered source logs under its own name; Event Viewer then shows
  // the line as the event's inserted string, beside a note that the source
  // has no message file.
  HANDLE source = RegisterEventSourceW(nullptr, platform::Widen(program).c_str());
  if (source == nullptr) return;  // no log to write to (see the contract)
  // The line is UTF-8, as every text of the programs on Windows; the log
  // takes it as UTF-16.
  const std::wstring line = platform::Widen(
      std::string(program) + (severity == LogSeverity::kWarning ? ": warning: " : ": ") + message);
  const wchar_t* strings[] = {line.c_str()};
  // Event 1, category 0, the line as its one string. Its result is not
  // looked at: a report that fails loses nothing, as the line is on stderr
  // (or, for a run's report, its work is in the files) and the exit status
  // is set, and there is nowhere else to say it.
  ReportEventW(source, EventTypeOf(severity), 0, 1, nullptr, 1, 0, strings, nullptr);
  // A release that fails leaves a handle that the process's end, a moment
  // later, releases anyway.
  DeregisterEventSource(source);
}

void ReportRunLine(const char* program, const std::string& line) {
  ReportToSystemLog(program, LogSeverity::kInfo, line);
  if (!StdoutIsConsole()) return;
  // A console that cannot take the line loses nothing but the sight of
  // it: the event log has it.
  (void)std::fprintf(stdout, "%s: %s\n", program, line.c_str());
  (void)std::fflush(stdout);
}
