#include "common/program.h"

#include <cstdio>

int ReportFailure(const char* program, const Status& status) {
  std::fprintf(stderr, "%s: %s\n", program, status.ToString().c_str());
  return 1;
}
