// Memory that runs out on any thread of the threaded load, at every
// allocation in turn: the load either completes with the right lines or
// throws std::bad_alloc on the calling thread, which the run reports as
// out of memory. It never ends the process.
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

  const struct {
    const char* name;
    Failing failing;
  } cases[] = {{"one allocation on any thread", Failing::kOneOnAnyThread},
               {"one allocation on a worker", Failing::kOneOnAWorker},
               {"every allocation from the Nth on", Failing::kAllFromNOn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_failing = c.failing;
    g_caller = std::this_thread::get_id();
    size_t failures = 0;
    for (long n = 0;; ++n) {
      ItemList list;
      bool threw = false;
      g_left = n;
      g_failed = false;
      g_armed = true;
      try {
        AddUniqueLines(text, &list, plan);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_armed = false;
      // A refused allocation fails the load, unless it was only the
      // pool's own (a thread it then does without).
      if (threw) {
        ASSERT_TRUE(g_failed.load()) << "at allocation " << n;
        ++failures;
        continue;
      }
      ASSERT_EQ(list.Drain(), want) << "at allocation " << n;
      if (!g_failed.load()) break;  // the load did all its allocations
      ASSERT_LT(n, 1000000);
    }
    EXPECT_GT(failures, 10u);
  }
}

}  // namespace
