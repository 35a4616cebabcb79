// The I/O floor of a pass over category files: for each file named on the
// command line, what a rewrite of it cannot do without. It reads the file
// once, whole, writes its bytes once to the new file FILE.floor-tmp,
// flushes that to the disk, renames it over FILE and flushes the folder.
//
//   io_floor [--no-flush] [--keep=BYTES] [--read-only=FILE]... FILE...
//
// --no-flush leaves out both flushes: the floor of a program that leaves
// its writes to the system's cache. --keep writes only the first BYTES
// bytes read (the size of a rewrite that drops repeats). --read-only=FILE
// reads FILE once, whole, and writes nothing for it (the incoming list of
// the sorter's run, which is renamed, not rewritten). FILE ends up
// holding what was written. Prints nothing; exits non-zero, naming the
// file, at the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int Fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "io_floor: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(errno));
  return 1;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  bool flush = true;
  size_t keep = static_cast<size_t>(-1);
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-flush") {
      flush = false;
      continue;
    }
    if (arg.rfind("--keep=", 0) == 0) {
      keep = std::strtoull(arg.c_str() + 7, nullptr, 10);
      continue;
    }
    const bool read_only = arg.rfind("--read-only=", 0) == 0;
    const std::string path = read_only ? arg.substr(12) : arg;
    const int in = open(path.c_str(), O_RDONLY);
    if (in < 0) return Fail("open", path);
    // The bytes go straight into a buffer of the file's size, neither
    // cleared first nor moved as it fills, as Mellick reads them.
    struct stat info;
    if (fstat(in, &info) != 0) return Fail("stat", path);
    const size_t file_size = static_cast<size_t>(info.st_size);
    if (file_size > capacity) {
      bytes.reset(new char[file_size]);
      capacity = file_size;
    }
    size_t got = 0;
    while (got < file_size) {
      const ssize_t n = read(in, bytes.get() + got, file_size - got);
      if (n < 0) return Fail("read", path);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (close(in) != 0) return Fail("close", path);
    if (read_only) continue;
    const size_t size = keep < got ? keep : got;

    const std::string temporary = path + ".floor-tmp";
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return Fail("create", temporary);
    for (size_t done = 0; done < size;) {
      const ssize_t n = write(out, bytes.get() + done, size - done);
      if (n < 0) return Fail("write", temporary);
      done += static_cast<size_t>(n);
    }
    if (flush && fsync(out) != 0) return Fail("flush", temporary);
    if (close(out) != 0) return Fail("close", temporary);
    if (rename(temporary.c_str(), path.c_str()) != 0) return Fail("rename", temporary);
    if (flush) {
      const std::string folder_path = FolderOf(path);
      const int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY);
      if (folder < 0) return Fail("open", folder_path);
      if (fsync(folder) != 0) return Fail("flush", folder_path);
      if (close(folder) != 0) return Fail("close", folder_path);
    }
  }
  return 0;
}
