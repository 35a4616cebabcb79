#include "sorter/classify.h"

ClassifiedLine ClassifyLine(std::string_view line) {
  if (line.find("###") != std::string_view::npos) return {Category::kNone, {}};
  return ClassifyByMarker(line);
}
