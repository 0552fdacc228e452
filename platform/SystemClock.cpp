/*
 * Supplies the shared Clock: local time from the per-platform localNowFromSystem, monotonic
 * milliseconds from std::chrono::steady_clock, and sleeps that a StopSignal can cut short.
 */
#include <chrono>
#include <thread>

#include "platform/Clock.h"

namespace callerid::platform {

LocalDateTime localNowFromSystem();  // per platform

namespace {
class SystemClock : public Clock {
 public:
  LocalDateTime localNow() override { return localNowFromSystem(); }
  int64_t monotonicMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Without a stop signal nothing can end the sleep early, so it returns true; a negative ms does
  // not sleep at all.
  bool sleepMs(int64_t ms, const StopSignal* stop) override {
    if (stop) return !stop->waitFor(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms));
    return true;
  }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace callerid::platform
