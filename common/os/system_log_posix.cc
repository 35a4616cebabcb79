// syslog(3): under systemd its socket is the journal's, which files each
// line under the identifier and priority given here. Each program writes
// under its own name, so that Mellick, started by Sorvane and sharing its
// standard streams, is still told apart.
#include "common/os/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message) {
  // No LOG_CONS: the console is not this program's to write to. syslog()
  // reports nothing; a line it cannot send is lost to the log only.
  openlog(program, LOG_PID, LOG_USER);
  const int priority = severity == LogSeverity::kError     ? LOG_ERR
                       : severity == LogSeverity::kWarning ? LOG_WARNING
                                                           : LOG_INFO;
  syslog(priority, "%s", message.c_str());
  closelog();
}

void ReportRunLine(const char* program, const std::string& line) {
  ReportToSystemLog(program, LogSeverity::kInfo, line);
  if (isatty(STDOUT_FILENO) != 1) return;
  // A terminal that cannot take the line loses nothing but the sight of
  // it: the log has it.
  (void)std::fprintf(stdout, "%s: %s\n", program, line.c_str());
  (void)std::fflush(stdout);
}
