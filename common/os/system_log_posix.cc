// On Linux the programs run under systemd (see systemd/), which files their
// stderr in the journal under the unit's identifier: nothing more to do.
#include "common/os/system_log.h"

void ReportToSystemLog(const char* /*program*/, const std::string& /*line*/) {}

void ReportWarningToSystemLog(const char* /*program*/, const std::string& /*line*/) {}
