// The line a deduplicator pass reports to the system's log
// (Platform::ReportRun) when it changed something:
//
//   rewrote IPBanned.txt whole: 96 lines kept, 3 repeats and 1 empty line
//   dropped; HTTP.txt its end: 2,310 lines kept, 12 repeats and 2 empty
//   lines dropped; 0.018 s
//
// (one line in the log). Only the lists rewritten are named; a pass that
// rewrote none reports nothing, so that an idle pass every few minutes
// leaves no trace. A pass that fails after rewriting some lists reports
// those, and its failure in a line of its own, as every failure.
#ifndef DEDUP_PASS_REPORT_H_
#define DEDUP_PASS_REPORT_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/os/platform.h"
#include "dedup/rewrite_stream.h"

struct PassReport {
  struct List {
    const char* name;  // the list's file name
    RewriteOutcome outcome;
  };
  std::vector<List> rewritten;  // in the pass's order
  std::chrono::nanoseconds took{0};
};

// The report's line, without the program's name.
// REQUIRES: `report.rewritten` is not empty.
std::string PassReportLine(const PassReport& report);

// Reports the line (Platform::ReportRun) under the name `program`, when a
// list was rewritten. Best effort: when memory runs out for the line,
// there is none.
void ReportPass(platform::Platform& os, const char* program, const PassReport& report);

#endif  // DEDUP_PASS_REPORT_H_
