/*
 * Converts local civil dates and times to and from day and millisecond counts since 30 December
 * 1899. It does this through a proleptic Gregorian day count from 1970-01-01, shifted by
 * kDays1899To1970. StopSignal pairs a mutex-guarded flag with a condition variable so sleepers
 * wake as soon as it is set. Clock::unixSeconds reads the system wall clock in whole seconds.
 */
#include "platform/Clock.h"

#include <chrono>

namespace callerid::platform {

namespace {
// Howard Hinnant's days_from_civil: days since 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March, which puts any 29 February at the end of the year and makes the month
  // lengths regular. Each era is 400 years or 146097 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}
constexpr int64_t kDays1899To1970 = 25569;
constexpr int64_t kMsPerDay = 86400000;
}  // namespace

int64_t daysSince1899(int year, int month, int day) {
  // The two epochs are 25569 days apart: 1970-01-01 gives 0 from daysFromCivil, which becomes
  // 25569.
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
         kDays1899To1970;
}

LocalDateTime fromDaysSince1899(int64_t days) {
  LocalDateTime t;
  civilFromDays(days - kDays1899To1970, t.year, t.month, t.day);
  return t;
}

int64_t msSince1899(const LocalDateTime& t) {
  return daysSince1899(t.year, t.month, t.day) * kMsPerDay +
         ((t.hour * 60 + t.minute) * 60 + t.second) * int64_t{1000} + t.millisecond;
}

LocalDateTime fromMsSince1899(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  // This turns truncating division into floor division. With ms = -1, days is first 0 and rest -1,
  // then rest becomes 86399999 and days -1, which is 1899-12-29 23:59:59.999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  LocalDateTime t = fromDaysSince1899(days);
  t.hour = static_cast<int>(rest / 3600000);
  t.minute = static_cast<int>(rest / 60000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.millisecond = static_cast<int>(rest % 1000);
  return t;
}

int64_t wholeSecondsBetween(const LocalDateTime& earlier, const LocalDateTime& later) {
  // The millisecond difference is divided by 1000, so 1999 ms gives 1 second and -1999 ms gives -1
  // second.
  return (msSince1899(later) - msSince1899(earlier)) / 1000;
}

LocalDateTime yesterdayMidnight(const LocalDateTime& t) {
  // fromDaysSince1899 leaves the time fields at 0, so the result is the previous day's midnight.
  return fromDaysSince1899(daysSince1899(t.year, t.month, t.day) - 1);
}

void StopSignal::signal() {
  {
    MutexLock lock(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::signalled() const {
  MutexLock lock(mu_);
  return signalled_;
}

bool StopSignal::waitFor(int64_t ms) const {
  MutexLock lock(mu_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!signalled_) {
    // The loop absorbs spurious wakeups. On timeout the flag is read once more, so a signal that
    // arrived right at the deadline still counts.
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return signalled_;
  }
  return true;
}

}  // namespace callerid::platform

namespace callerid::platform {

int64_t Clock::unixSeconds() {
  // duration_cast truncates toward zero, dropping the fractional second.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace callerid::platform
