// The checks behind the fuzz targets: each runs the real code and the
// literal model (tests/model.h) on the same bytes and describes the first
// disagreement, or returns "" when they agree. The regression test replays
// the kept inputs of fuzz/corpus/ through the same checks.
#ifndef FUZZ_CHECKS_H_
#define FUZZ_CHECKS_H_

#include <string>
#include <string_view>

#include "sorter/classify.h"
#include "sorter/sorted_entries.h"

// The model's name for the list a category goes to ("" for none).
const char* ModelTargetOf(Category category);

// LineReader against the model's reading of `data` as a text file.
std::string CheckLineReading(std::string_view data);

// ClassifyLine on every line, and SortedEntries on one thread and on
// several, with `data` as the incoming list: its four lists against the
// model's, classified and pruned, and its counts against both.
std::string CheckClassification(std::string_view data);

// The model's four lists for the incoming list `text`, classified and
// pruned, as blocks in the order of kCategoryFiles (each entry followed by
// CR LF).
void ModelSorterLists(std::string_view text, std::string (&lists)[4]);

// The same blocks from what `sorted` marked.
void SortedLists(const SortedEntries& sorted, std::string (&lists)[4]);

// SortedEntries with `plan` on `text`, against `want`: the four lists'
// blocks in the order of kCategoryFiles, each entry followed by CR LF.
std::string CheckSortedEntries(std::string_view text, const std::string (&want)[4],
                               const SortPlan& plan);

// AddUniqueLines and the drain, with `data` as a category file.
std::string CheckDeduplication(std::string_view data);

#endif  // FUZZ_CHECKS_H_
