// The built programs under address-space limits swept from far too small to
// enough: at every limit a run either does its whole work, exactly as
// without a limit, or stops with one "out of memory" line, exit status 1
// and every file as it was. Memory runs out on the pool's threads as well
// as on the main one, and a larger limit first lets more threads start, so
// the outcome does not simply improve as the limit grows: hence the sweep.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/test_folder.h"

namespace {

// An address-space limit cannot work under AddressSanitizer or
// ThreadSanitizer, whose shadow memory alone takes more.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The names in the folder and the bytes of each file (folders as "/").
std::map<std::string, std::string> Snapshot(const TestFolder& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : folder.List()) {
    if (name == "Old_CProxies") {
      for (const std::string& copy : folder.List(name)) {
        // Archive copies are named by the time of the run.
        files["Old_CProxies/copy " + std::to_string(files.size())] =
            folder.Read(name + "/" + copy);
      }
      files[name] = "/";
    } else if (name != kSorterProgram && name != kDeduplicatorProgram) {
      files[name] = folder.Read(name);
    }
  }
  return files;
}

// A list of `mib` MiB or a little more, with repeats near and far.
std::string ListOf(size_t mib) {
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; text.size() < (mib << 20); ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t v = (i % 5 == 4) ? x % 50000 : x;
    text += std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
            std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255) + ":" +
            std::to_string(1000 + v % 9000) + "\r\n";
  }
  return text;
}

// Runs on `count` processors (where the machine has them; available()
// tells), so that the limits at which threads start or fail do not depend
// on the machine.
class Processors {
 public:
  explicit Processors(int count) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0; cpu < CPU_SETSIZE && taken_ < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &chosen);
        ++taken_;
      }
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
  }
  ~Processors() { sched_setaffinity(0, sizeof before_, &before_); }
  int available() const { return taken_; }

 private:
  cpu_set_t before_;
  int taken_ = 0;
};

struct LimitSweep {
  const char* program;
  const char* list;  // the list it works on
  size_t list_mib;
  unsigned long from_mib, to_mib, step_mib;
};

void ExpectWholeRunOrNothingChanged(const LimitSweep& sweep) {
  const std::string list = ListOf(sweep.list_mib);
  Processors four(4);
  // The sorter alone: the deduplicator it starts is an idle stand-in.
  auto prepare = [&](const TestFolder& folder) {
    if (sweep.program == std::string(kSorterProgram)) {
      folder.InstallSorter();
      folder.InstallIdleDeduplicator();
    } else {
      folder.InstallDeduplicator();
    }
    folder.Write(sweep.list, list);
  };
  TestFolder reference;
  prepare(reference);
  ASSERT_EQ(RunProgram(reference.Path(sweep.program)).exit_code, 0);
  const auto done = Snapshot(reference);

  int completed = 0;
  int out_of_memory = 0;
  for (unsigned long mib = sweep.from_mib; mib <= sweep.to_mib; mib += sweep.step_mib) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    TestFolder folder;
    prepare(folder);
    const auto before = Snapshot(folder);
    RunOptions limited;
    limited.memory_limit = mib << 20;
    RunResult result = RunProgram(folder.Path(sweep.program), limited);
    ASSERT_EQ(result.signal, 0) << result.stderr_text;
    if (result.exit_code == 0) {
      ++completed;
      EXPECT_EQ(result.stderr_text, "");
      EXPECT_TRUE(Snapshot(folder) == done);
      continue;
    }
    ++out_of_memory;
    ASSERT_EQ(result.exit_code, 1) << result.stderr_text;
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1)
        << result.stderr_text;
    EXPECT_EQ(result.stderr_text.rfind(std::string(sweep.program) + ": out of memory", 0), 0u)
        << result.stderr_text;
    auto after = Snapshot(folder);
    // The sorter makes its archive folder before it reads the list.
    after.erase("Old_CProxies");
    EXPECT_TRUE(after == before) << result.stderr_text;
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(out_of_memory, 0);
}

// The list is large enough for the threads, and the limits step finely
// where they run out.
TEST(MemoryLimitTest, DeduplicatorCompletesOrChangesNothing) {
  ExpectWholeRunOrNothingChanged({kDeduplicatorProgram, "HTTP.txt", 4, 8, 64, 1});
}

// Lists that one thread has room for, under a limit that eight threads
// ran short of when each had a stack of the main thread's size: the threads
// cost little, and where memory still runs short on them, Mellick's pass is
// done again on one thread. Each run completes, exactly as without a limit.
TEST(MemoryLimitTest, ThreadsCompleteWhereOneThreadFits) {
  Processors eight(8);
  if (eight.available() < 8) GTEST_SKIP() << "needs eight processors";
  const struct {
    const char* program;
    const char* list;
    size_t list_mib;
    unsigned long limit_mib;  // one thread needs about half
  } cases[] = {{kDeduplicatorProgram, "HTTP.txt", 8, 64},
               {kSorterProgram, "CProxies.txt", 17, 48}};  // read on threads
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string list = ListOf(c.list_mib);
    auto prepare = [&](const TestFolder& folder) {
      if (c.program == std::string(kSorterProgram)) {
        folder.InstallSorter();
        folder.InstallIdleDeduplicator();
      } else {
        folder.InstallDeduplicator();
      }
      folder.Write(c.list, list);
    };
    TestFolder reference;
    prepare(reference);
    ASSERT_EQ(RunProgram(reference.Path(c.program)).exit_code, 0);
    TestFolder folder;
    prepare(folder);
    RunOptions limited;
    limited.memory_limit = c.limit_mib << 20;
    RunResult result = RunProgram(folder.Path(c.program), limited);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_TRUE(Snapshot(folder) == Snapshot(reference));
  }
}

// The list is large enough to be read on threads.
TEST(MemoryLimitTest, SorterCompletesOrChangesNothing) {
  ExpectWholeRunOrNothingChanged({kSorterProgram, "CProxies.txt", 17, 16, 208, 16});
}
#endif

}  // namespace
