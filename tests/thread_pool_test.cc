// The pool when jobs throw: the exception reaches the calling thread once,
// only after every call of the round has returned, and the pool goes on.
#include "common/parallel/thread_pool.h"
#include "common/parallel/background_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

enum class Throwers { kCaller, kOneWorker, kEveryThread };

struct ThrowCase {
  const char* name;
  Throwers throwers;
  bool bad_alloc;  // else std::runtime_error
};

bool Throws(Throwers throwers, size_t number) {
  switch (throwers) {
    case Throwers::kCaller: return number == 0;
    case Throwers::kOneWorker: return number == 1;
    case Throwers::kEveryThread: return true;
  }
  return false;
}

TEST(ThreadPoolTest, AJobThatThrowsFailsRunOnTheCallingThreadAfterEveryCall) {
  const ThrowCase cases[] = {
      {"the caller runs out of memory", Throwers::kCaller, true},
      {"one worker runs out of memory", Throwers::kOneWorker, true},
      {"every thread runs out of memory", Throwers::kEveryThread, true},
      {"a worker throws something else", Throwers::kOneWorker, false},
  };
  ThreadPool pool(4);
  ASSERT_EQ(pool.size(), 4u);
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> returned{0};
    bool caught = false;
    try {
      pool.Run([&](size_t number) {
        if (Throws(c.throwers, number)) {
          ++returned;
          if (c.bad_alloc) throw std::bad_alloc();
          throw std::runtime_error("job failed");
        }
        // The others are still at work when the thrower is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++returned;
      });
    } catch (const std::bad_alloc&) {
      caught = c.bad_alloc;
    } catch (const std::runtime_error&) {
      caught = !c.bad_alloc;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(returned.load(), pool.size());

    // The next job runs on every thread, and nothing is thrown again.
    std::atomic<size_t> calls{0};
    pool.Run([&](size_t) { ++calls; });
    EXPECT_EQ(calls.load(), pool.size());
  }
}

TEST(ThreadPoolTest, APoolOfOneIsTheCallerAlone) {
  for (size_t threads : {0, 1}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), 1u);
    size_t calls = 0;
    pool.Run([&](size_t number) {
      EXPECT_EQ(number, 0u);
      ++calls;
    });
    EXPECT_EQ(calls, 1u);
  }
}

}  // namespace

// Buffers handed over are taken at once and freed by the time the
// releaser is gone (a leak would show under AddressSanitizer); small and
// empty ones, freed at once, are taken too.
TEST(BackgroundReleaseTest, TakesTheBytesAndFreesThemAll) {
  BackgroundRelease release;
  std::string large(kReleaseAsideFrom, 'x');
  std::string small = "a few bytes";
  std::string empty;
  release.Release(&large);
  release.Release(&small);
  release.Release(&empty);
  EXPECT_TRUE(large.empty());
  EXPECT_TRUE(small.empty());
  EXPECT_TRUE(empty.empty());
  large.assign(kReleaseAsideFrom + 1, 'y');  // the string can be used again
  release.Release(&large);
  EXPECT_TRUE(large.empty());
}
