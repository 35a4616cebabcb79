// Memory that runs out on any thread of the threaded load, and of the
// sorter's threaded judging and appends, at every allocation in turn: the
// work either completes with the right lines or throws std::bad_alloc on
// the calling thread, which the run reports as out of memory, leaving the
// folder as it was. It never ends the process.
//
// This executable replaces the global operator new, so that the Nth
// allocation after arming fails; it holds no other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "common/text/item_list.h"
#include "dedup/unique_lines.h"
#include "fuzz/checks.h"
#include "sorter/sorted_entries.h"
#include "sorter/sorter_run.h"
#include "tests/fake_platform.h"
#include "tests/model.h"
#include "tests/random_text.h"

namespace {

enum class Failing {
  kOneOnAnyThread,      // the Nth allocation alone fails
  kOneOnAWorker,        // the Nth allocation of the pool's own threads
  kAllFromNOn,          // the Nth and every later one: memory stays short
};

std::atomic<bool> g_armed{false};
std::atomic<long> g_left{0};        // allocations to let through
std::atomic<bool> g_failed{false};  // an allocation was refused
Failing g_failing = Failing::kOneOnAnyThread;
std::thread::id g_caller;

bool RefuseThisAllocation() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (g_failing == Failing::kOneOnAWorker && std::this_thread::get_id() == g_caller) {
    return false;
  }
  const long left = g_left.fetch_sub(1);
  if (left == 0 || (left < 0 && g_failing == Failing::kAllFromNOn)) {
    g_failed = true;
    return true;
  }
  return false;
}

void* Allocate(size_t size, size_t alignment) {
  if (RefuseThisAllocation()) throw std::bad_alloc();
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size, 0); }
void* operator new[](size_t size) { return Allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

const struct {
  const char* name;
  Failing failing;
} kFailings[] = {{"one allocation on any thread", Failing::kOneOnAnyThread},
                 {"one allocation on a worker", Failing::kOneOnAWorker},
                 {"every allocation from the Nth on", Failing::kAllFromNOn}};

// How many allocations the pool's threads make depends on how the parts
// fall to them, so one attempt that was refused nothing does not show that
// a larger N reaches nothing: a sweep ends after this many in a row.
constexpr int kCleanAttemptsToEnd = 8;

// The refusals a sweep must have reached to have tested anything: the
// caller's allocations come in a fixed order, a worker's may be few.
size_t LeastFailures(Failing failing) {
  return failing == Failing::kOneOnAWorker ? 1 : 11;
}

// What an attempt of the work came to.
enum class Outcome { kWrong, kDone, kFailedCleanly };

// Calls `attempt()` with the Nth allocation (from 0 on) refused, for every
// `step`th N until an attempt makes all its allocations; `attempt` arms
// the refusal (g_armed) around the work alone. A refused allocation must
// make the work throw, or fail cleanly, unless only the pool's own was
// refused (a thread it then does without).
template <typename Attempt>
void SweepAllocations(Failing failing, long step, Attempt&& attempt) {
  g_failing = failing;
  g_caller = std::this_thread::get_id();
  size_t failures = 0;
  int clean = 0;
  for (long n = 0;; n += step) {
    g_left = n;
    g_failed = false;
    Outcome outcome = Outcome::kWrong;
    try {
      outcome = attempt();
    } catch (const std::bad_alloc&) {
      outcome = Outcome::kFailedCleanly;
    }
    g_armed = false;
    ASSERT_NE(outcome, Outcome::kWrong) << "at allocation " << n;
    if (outcome == Outcome::kFailedCleanly) {
      ASSERT_TRUE(g_failed.load()) << "at allocation " << n;
      ++failures;
      clean = 0;
      continue;
    }
    clean = g_failed.load() ? 0 : clean + 1;
    if (clean == kCleanAttemptsToEnd) break;  // the work did all its allocations
    ASSERT_LT(n, 1000000);
  }
  EXPECT_GE(failures, LeastFailures(failing));
}

TEST(AllocationFailureTest, ThreadedLoadFailsOnTheCallingThreadAtEveryAllocation) {
  RandomText random(7);
  std::string text;
  while (text.size() < 6000) text += random.CategoryFile();
  model::List model;
  model::AddUniqueLines(text, &model);
  const std::string want = model.Drain();

  UniqueLinesPlan plan;
  plan.threads = 4;
  plan.min_threaded_size = 0;
  plan.piece_size = 64;  // many pieces and windows

  for (const auto& c : kFailings) {
    SCOPED_TRACE(c.name);
    SweepAllocations(c.failing, 1, [&] {
      ItemList list;
      g_armed = true;
      AddUniqueLines(text, &list, plan);
      g_armed = false;
      return list.Drain() == want ? Outcome::kDone : Outcome::kWrong;
    });
  }
}

TEST(AllocationFailureTest, ThreadedSortFailsOnTheCallingThreadAtEveryAllocation) {
  RandomText random(9);
  std::string text;
  while (text.size() < 6000) text += random.IncomingList();
  std::string want_lists[4];
  ModelSorterLists(text, want_lists);
  SortPlan plan;
  plan.threads = 4;
  plan.min_threaded_size = 0;
  plan.share_entries = 4;  // many shares and parts
  for (const auto& c : kFailings) {
    SCOPED_TRACE(c.name);
    SweepAllocations(c.failing, 1, [&] {
      SortedEntries sorted;
      g_armed = true;
      sorted.Sort(text, plan);
      g_armed = false;
      std::string lists[4];
      SortedLists(sorted, lists);
      for (size_t i = 0; i < 4; ++i) {
        if (lists[i] != want_lists[i]) return Outcome::kWrong;
      }
      return Outcome::kDone;
    });
  }
}

// A sorter run on a list large enough for the threaded judging and
// appends, with memory running out on the pool's threads: the run either
// sorts the list as the model does, or fails with every file as it was
// (or, when it had committed, as the whole run leaves them, its record
// left for the next run).
TEST(AllocationFailureTest, SorterRunOnThreadsChangesNothingOrEverything) {
  std::string incoming;
  RandomText random(11);
  while (incoming.size() < (size_t{1} << 20) + 4096) incoming += random.IncomingList() + "\r\n";
  const model::Files before = {{"CProxies.txt", incoming}, {"HTTP.txt", "old h\r\n"},
                               {"BattleNet.txt", "old b"}};
  model::Files done = before;
  model::SorterRun(&done);
  const auto lists_as = [](const FakePlatform& os, const model::Files& files) {
    for (const char* name : {"HTTP.txt", "BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"}) {
      const auto want = files.find(name);
      if ((os.Has(name) ? os.Get(name) : "") != (want == files.end() ? "" : want->second)) {
        return false;
      }
    }
    return true;
  };
  // Every 11th worker allocation: the sort's and the appends' alike.
  for (const Failing failing : {Failing::kOneOnAWorker, Failing::kAllFromNOn}) {
    SCOPED_TRACE(failing == Failing::kOneOnAWorker ? "one on a worker" : "all from the Nth");
    SweepAllocations(failing, 11, [&] {
      FakePlatform os;
      for (const auto& [name, contents] : before) os.Put(name, contents);
      std::vector<std::string> warnings;
      g_armed = true;
      const Status status = SorterRun(os, &warnings);
      g_armed = false;
      const bool whole = lists_as(os, done) && !os.Has("CProxies.txt");
      if (status.ok()) return whole ? Outcome::kDone : Outcome::kWrong;
      const bool untouched = lists_as(os, before) && os.Has("CProxies.txt") &&
                             os.Get("CProxies.txt") == incoming;
      if (status.ToString().find("out of memory") == std::string::npos) return Outcome::kWrong;
      return whole || untouched ? Outcome::kFailedCleanly : Outcome::kWrong;
    });
  }
}

}  // namespace
