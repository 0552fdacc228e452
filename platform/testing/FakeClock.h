#pragma once
// A test double of platform/Clock.h. Only tests and fuzz targets link it
// (callerid_platform_testing); production code never includes platform/testing/.

#include <cstdint>
#include <functional>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace callerid::platform {

// Test clock: time moves only when a test advances it or when code sleeps
// on it (a sleep advances the time at once). Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(LocalDateTime start = {2026, 3, 5, 10, 0, 0, 0});
  LocalDateTime localNow() override;
  int64_t monotonicMs() override;
  // The fake local time taken as UTC.
  int64_t unixSeconds() override;
  bool sleepMs(int64_t ms, const StopSignal* stop = nullptr) override;
  void advanceMs(int64_t ms);
  void set(const LocalDateTime& t);
  // Called (outside the clock's lock) after every sleep with its length.
  void onSleep(std::function<void(int64_t)> hook);

 private:
  mutable Mutex mu_;
  int64_t nowMs_ GUARDED_BY(mu_);
  int64_t tickMs_ GUARDED_BY(mu_) = 1000000;
  std::function<void(int64_t)> hook_ GUARDED_BY(mu_);
};

}  // namespace callerid::platform
