// syslog(3): under systemd its socket is the journal's, which files each
// line under the identifier and priority given here. Each program writes
// under its own name, so that Mellick, started by Sorvane and sharing its
// standard streams, is still told apart.
#include "common/os/system_log.h"

#include <syslog.h>

void ReportToSystemLog(const char* program, LogSeverity severity, const std::string& message) {
  // No LOG_CONS: the console is not this program's to write to. syslog()
  // reports nothing; a line it cannot send is lost to the log only.
  openlog(program, LOG_PID, LOG_USER);
  syslog(severity == LogSeverity::kError ? LOG_ERR : LOG_WARNING, "%s", message.c_str());
  closelog();
}
