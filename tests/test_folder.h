// Test support: a real temporary folder to run the programs in, a way to
// run a program as a child process and collect what it reports, and the
// few other processes and system readings that the platform tests compare
// against. One implementation per platform (test_folder.cc,
// test_folder_windows.cc), with the shared parts in test_folder_common.cc.
#ifndef TESTS_TEST_FOLDER_H_
#define TESTS_TEST_FOLDER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The built programs' file names in an installed folder: "Sorvane" and
// "Mellick", on Windows with ".exe".
extern const char kSorterProgram[];
extern const char kDeduplicatorProgram[];

// A fresh folder under the system's temporary folder, removed with all its
// contents on destruction. `leaf`, when given, is the name of the folder
// itself (inside a fresh parent), so tests can choose awkward names.
class TestFolder {
 public:
  TestFolder() : TestFolder("work") {}
  explicit TestFolder(const std::string& leaf);
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }
  // `name` joined to the folder with the platform's separator.
  std::string Path(const std::string& name) const;

  void Write(const std::string& name, const std::string& contents) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // The names in `sub` (the folder itself when empty), sorted.
  std::vector<std::string> List(const std::string& sub = "") const;

  // Copies the built programs into the folder, under the names above.
  void InstallSorter() const;
  void InstallDeduplicator() const;
  // Puts a stand-in under the deduplicator's name that changes nothing and
  // exits 0, for runs of the sorter whose files are compared as the sorter
  // alone leaves them (a sorter that cannot start its deduplicator fails).
  void InstallIdleDeduplicator() const;

 private:
  std::string parent_;
  std::string path_;
};

struct RunOptions {
  // When non-zero, the child runs under this file-size limit (bytes).
  // POSIX only.
  unsigned long file_size_limit = 0;
  // When non-zero, the child runs under this address-space limit (bytes).
  // POSIX only.
  unsigned long memory_limit = 0;
  // When true, the child starts with SIGCHLD ignored, as a parent that
  // ignores it leaves it to the programs it starts. POSIX only.
  bool child_exits_ignored = false;
  // When true, also wait for every program the child started.
  bool wait_for_started = false;
  // The words of its command line after the program's own.
  std::vector<std::string> arguments;
  // When true, the child's stdout is a terminal (a pseudo-terminal whose
  // output is collected as stdout_text, with the terminal's CR LF line
  // ends). POSIX only.
  bool stdout_terminal = false;
};

struct RunResult {
  int exit_code = -1;   // -1 when killed by a signal
  int signal = 0;       // the signal that ended it, or 0
  std::string stderr_text;
  std::string stdout_text;
};

// Runs `program` with `options.arguments` and waits for it.
RunResult RunProgram(const std::string& program, const RunOptions& options = {});

// Starts `program` without waiting; returns its pid.
pid_t StartProgram(const std::string& program);

// Waits for the child `pid`; returns its exit code or -1 if signalled.
int WaitForChild(pid_t pid);

// Reads a whole file into a string (no checks: "" if absent).
std::string ReadWhole(const std::string& path);

// Another process that holds the lock of a folder (platform::DirectoryLock)
// until it is killed, as a run in progress would.
class LockHolder {
 public:
  // Returns once the other process holds the lock of `dir`; throws when
  // it cannot be started or cannot take the lock.
  explicit LockHolder(const std::string& dir);
  ~LockHolder() { Kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Kills the holder and waits until it has ended. Harmless once done.
  void Kill();

 private:
  long long process_ = -1;  // a pid on POSIX, a process handle on Windows
};

// The system's own count of milliseconds since it started, taken modulo
// 2^32: what the platform's tick count is compared against.
uint32_t SystemMillisecondsSinceBoot();

// Dates the file at `path` `seconds` after 1970 through the system's own
// call (the standard library's file clock cannot reach past 2262); throws
// when that fails.
void SetModifiedTime(const std::string& path, int64_t seconds);

#endif  // TESTS_TEST_FOLDER_H_
