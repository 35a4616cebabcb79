#include "sorter/sort_report.h"

#include <iterator>
#include <new>

#include "common/base/file_names.h"
#include "common/run/run_report.h"

std::string SortReportLine(const SortReport& report, std::chrono::nanoseconds took) {
  const SortCounts& lines = report.lines;
  std::string line = std::string("sorted ") + (report.late ? "the late lines of " : "") +
                     kIncomingList + ": " + Counted(lines.lines, "line", "lines") + " (" +
                     Counted(lines.comments, "comment", "comments") + ", " +
                     Grouped(lines.without_entry - lines.comments) + " without an entry); appended ";
  for (size_t i = 0; i < std::size(kCategoryFiles); ++i) {
    if (i > 0) line += ", ";
    line += std::string(kCategoryFiles[i]) + " " + Grouped(lines.taken[i]);
  }
  line += "; " + Counted(lines.repeats, "repeat", "repeats") + " within the list, " +
          Grouped(lines.pruned) + " pruned as " + kBattleNetFile + " holds " +
          (lines.pruned == 1 ? "it" : "them") + "; archive copy " + report.archive_copy + "; " +
          Seconds(took);
  return line;
}

void ReportSortedList(platform::Platform& os, const char* program, const SortReport& report) {
  try {
    const std::chrono::nanoseconds took = os.SteadyTime() - report.started;
    os.ReportRun(program, SortReportLine(report, took));
  } catch (const std::bad_alloc&) {
    // The list is committed, and the line is only its report: a run does
    // not fail for it.
  }
}
