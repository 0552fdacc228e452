#pragma once
// Time as the service sees it: local wall-clock time for texts, a monotonic
// millisecond tick for intervals, and sleeps that a stop can cut short.

#include <condition_variable>
#include <cstdint>

#include "platform/Mutex.h"

namespace callerid::platform {

// A local civil date and time (no time zone: the service only ever shows
// local time, as the device and its users read it).
struct LocalDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Days since 30 December 1899 (the count the line template writes as its
// Date), and the inverse. Whole days only for the integral part.
int64_t daysSince1899(int year, int month, int day);
LocalDateTime fromDaysSince1899(int64_t days);
// Milliseconds since 30 December 1899 00:00 of the given local time.
int64_t msSince1899(const LocalDateTime& t);
LocalDateTime fromMsSince1899(int64_t ms);
// Whole seconds from `earlier` to `later` (truncated toward zero).
int64_t wholeSecondsBetween(const LocalDateTime& earlier, const LocalDateTime& later);
// Midnight of the day before `t`.
LocalDateTime yesterdayMidnight(const LocalDateTime& t);

// A stop request that wakes interruptible sleeps. Thread-safe.
class StopSignal {
 public:
  void signal();
  bool signalled() const;
  // Waits up to `ms` real milliseconds; returns true when signalled.
  bool waitFor(int64_t ms) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool signalled_ GUARDED_BY(mu_) = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalDateTime localNow() = 0;
  virtual int64_t monotonicMs() = 0;
  // Seconds since 1970-01-01 00:00 UTC (the system's wall clock; it may
  // jump when the clock is set).
  virtual int64_t unixSeconds();
  // Sleeps `ms`; returns false when `stop` (if any) was signalled before or
  // during the sleep, true when the whole time passed.
  virtual bool sleepMs(int64_t ms, const StopSignal* stop = nullptr) = 0;
};

// The process's real clock.
Clock& systemClock();

}  // namespace callerid::platform
