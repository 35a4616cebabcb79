// The I/O floor of a pass over category files: reads each file named on
// the command line once, whole, and writes its bytes once to FILE.floor,
// flushed to the disk, as a rewrite would. Prints nothing; exits non-zero,
// naming the file, at the first failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "io_floor: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char> bytes;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    const int in = open(path.c_str(), O_RDONLY);
    if (in < 0) return Fail("open", path);
    bytes.clear();
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0) return Fail("read", path);
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    if (close(in) != 0) return Fail("close", path);

    const std::string out_path = path + ".floor";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return Fail("create", out_path);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(out, bytes.data() + done, bytes.size() - done);
      if (n < 0) return Fail("write", out_path);
      done += static_cast<size_t>(n);
    }
    if (fsync(out) != 0) return Fail("flush", out_path);
    if (close(out) != 0) return Fail("close", out_path);
  }
  return 0;
}
