// The watchdog that ends a program left idle.
//
// It counts the ticks of a 60-second timer and says to end the program at
// the third one, 180 seconds after start at the earliest. Neither program
// has an event loop: each run goes straight through and ends the process
// itself, so the watchdog is carried as a timer that only an idle program
// would ever tick, and it can never interrupt a run in progress.
#ifndef COMMON_RUN_WATCHDOG_H_
#define COMMON_RUN_WATCHDOG_H_

#include <chrono>
#include <cstdint>

class Watchdog {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  // Counts one tick; returns true when the program should now end.
  bool OnTick() {
    ++ticks_;
    return ticks_ > 2;
  }

 private:
  int16_t ticks_ = 0;
};

#endif  // COMMON_RUN_WATCHDOG_H_
