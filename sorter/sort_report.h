// The line a sorter run reports for each list it sorted, to the system's
// log (Platform::ReportRun), once the list is committed:
//
//   sorted CProxies.txt: 1,204 lines (2 comments, 1 without an entry);
//   appended HTTP.txt 310, BattleNet.txt 402, IPBanned.txt 96,
//   Denied_Socks.txt 88; 301 repeats within the list, 4 pruned as
//   BattleNet.txt holds them; archive copy CP_12-22-2026_81244.txt;
//   0.042 s
//
// (one line in the log). A list of lines written to the incoming list
// after it was read is "the late lines of CProxies.txt". The counts are
// the sort's (SortedEntries::counts), whose marks are all the append
// writes: every line read is a comment, a line without an entry, a repeat
// (of an entry the same list gave before, letter case ignored, IPBanned
// and Denied_Socks counting as one list), an entry appended or an entry
// pruned.
#ifndef SORTER_SORT_REPORT_H_
#define SORTER_SORT_REPORT_H_

#include <chrono>
#include <string>

#include "common/os/platform.h"
#include "sorter/sorted_entries.h"

struct SortReport {
  bool late = false;  // a list of late lines
  // Platform::SteadyTime when the run began to take the list.
  std::chrono::nanoseconds started{0};
  // The sort's counts: the entries it marked for each list are those the
  // append wrote (SortedEntries::ForEachBetween is all the append reads).
  SortCounts lines;
  std::string archive_copy;  // its name in the archive folder
};

// The report's line, without the program's name, for a list whose sorting
// took `took`.
std::string SortReportLine(const SortReport& report, std::chrono::nanoseconds took);

// Reports the line (Platform::ReportRun) under the name `program`, with
// the time since `report.started`. Best effort: when memory runs out for
// the line, there is none.
void ReportSortedList(platform::Platform& os, const char* program, const SortReport& report);

#endif  // SORTER_SORT_REPORT_H_
