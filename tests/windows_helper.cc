// A helper program for the Windows tests.
//
// Without arguments it stands in for the deduplicator: it writes the file
// "started" beside itself with three lines, its working folder, the number
// of arguments it got, and "free" or "held" for the lock on its folder.
//
// "hold FOLDER" takes the lock on FOLDER and keeps it until it is killed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "common/os/platform.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    platform::DirectoryLock lock;
    if (!lock.Acquire(argv[2], std::chrono::milliseconds(0)).ok()) return 1;
    Sleep(INFINITE);
    return 0;
  }
  std::string dir;
  if (!platform::OperatingSystem().ProgramDirectory(&dir).ok()) return 1;
  char cwd[MAX_PATH + 1];
  if (GetCurrentDirectoryA(sizeof cwd, cwd) == 0) return 1;
  platform::DirectoryLock lock;
  const bool free = lock.Acquire(dir, std::chrono::milliseconds(0)).ok();
  lock.Release();
  std::ofstream out(platform::JoinPath(dir, "started"), std::ios::binary);
  out << cwd << "\n" << argc - 1 << "\n" << (free ? "free" : "held") << "\n";
  return out ? 0 : 1;
}
