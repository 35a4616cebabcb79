#include "dedup/pass_report.h"

#include <new>

#include "common/run/run_report.h"

std::string PassReportLine(const PassReport& report) {
  std::string line = "rewrote ";
  for (const PassReport::List& list : report.rewritten) {
    const RewriteOutcome& outcome = list.outcome;
    line += std::string(list.name) +
            (outcome.written == RewriteOutcome::Written::kTail ? " its end: " : " whole: ") +
            Counted(outcome.kept, "line", "lines") + " kept, " +
            Counted(outcome.repeats, "repeat", "repeats") + " and " +
            Counted(outcome.empty, "empty line", "empty lines") + " dropped; ";
  }
  return line + Seconds(report.took);
}

void ReportPass(platform::Platform& os, const char* program, const PassReport& report) {
  if (report.rewritten.empty()) return;
  try {
    os.ReportRun(program, PassReportLine(report));
  } catch (const std::bad_alloc&) {
    // The lists are rewritten, and the line is only their report: a pass
    // does not fail for it.
  }
}
