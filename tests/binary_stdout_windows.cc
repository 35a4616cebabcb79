// A test program's output on Windows, with LF line ends rather than CR LF:
// the test discovery reads the names of the cases from it line by line.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {
const int kStdoutMode = _setmode(_fileno(stdout), _O_BINARY);
}  // namespace
