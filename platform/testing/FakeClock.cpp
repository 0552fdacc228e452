/*
 * Keeps wall time (nowMs_, in msSince1899 units) and a monotonic count (tickMs_) under one mutex.
 * Sleeping and advanceMs move both; set leaves the monotonic count untouched.
 */
#include "platform/testing/FakeClock.h"

#include <utility>

namespace callerid::platform {

FakeClock::FakeClock(LocalDateTime start) : nowMs_(msSince1899(start)) {}

LocalDateTime FakeClock::localNow() {
  MutexLock lock(mu_);
  return fromMsSince1899(nowMs_);
}

int64_t FakeClock::monotonicMs() {
  MutexLock lock(mu_);
  return tickMs_;
}

int64_t FakeClock::unixSeconds() {
  static const int64_t kEpochMs = msSince1899(LocalDateTime{1970, 1, 1, 0, 0, 0, 0});
  MutexLock lock(mu_);
  const int64_t ms = nowMs_ - kEpochMs;
  // Rounds toward negative infinity: -1 ms gives -1 s, -1001 ms gives -2 s.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

bool FakeClock::sleepMs(int64_t ms, const StopSignal* stop) {
  // An already-signalled stop returns false without advancing time.
  if (stop && stop->signalled()) return false;
  std::function<void(int64_t)> hook;
  {
    MutexLock lock(mu_);
    nowMs_ += ms;
    tickMs_ += ms;
    hook = hook_;
  }
  // Called after unlocking so the hook may call back into the clock.
  if (hook) hook(ms);
  return !(stop && stop->signalled());
}

void FakeClock::advanceMs(int64_t ms) {
  MutexLock lock(mu_);
  nowMs_ += ms;
  tickMs_ += ms;
}

void FakeClock::set(const LocalDateTime& t) {
  MutexLock lock(mu_);
  nowMs_ = msSince1899(t);
}

void FakeClock::onSleep(std::function<void(int64_t)> hook) {
  MutexLock lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace callerid::platform
