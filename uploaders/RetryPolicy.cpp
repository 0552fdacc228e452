/*
 * Decides what an event post does after an attempt. classifyAttempt sorts an attempt by its
 * status. backoffDelayMs gives a jittered exponential wait. retryAfterDelayMs reads a Retry-After
 * value either as delta-seconds or as one of three HTTP-date forms, which the private helpers
 * break into words and convert to Unix seconds. Every function works only on its arguments and
 * keeps no state.
 */
#include "uploaders/RetryPolicy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace callerid {

AttemptOutcome classifyAttempt(std::optional<int> status) {
  if (!status) return AttemptOutcome::Retry;
  const int code = *status;
  // Redirects and every other status below 400 count as delivered.
  if (code < 400) return AttemptOutcome::Delivered;
  if (code == 408 || code == 425 || code == 429 || code >= 500) return AttemptOutcome::Retry;
  return AttemptOutcome::Final;
}

int64_t backoffDelayMs(int failures, double jitter01) {
  int64_t delay = kFirstRetryDelayMs;
  // Doubling stops once the cap is reached, so a large failure count cannot overflow: 3 failures
  // give 1000, 2000, 4000; 10 failures reach 512000, which is cut to 300000. Zero or negative
  // counts give 1000.
  for (int i = 1; i < failures && delay < kMaxRetryDelayMs; ++i) delay *= 2;
  delay = std::min(delay, kMaxRetryDelayMs);
  const double j = std::clamp(jitter01, 0.0, 1.0);
  // With a delay of 4000 and jitter 0.5, the result is 2000 + 2000 * 0.5 = 3000; jitter 0 gives
  // half the delay and jitter 1 the full delay.
  return delay / 2 + static_cast<int64_t>(static_cast<double>(delay - delay / 2) * j);
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts the year from March so that a leap day falls at its end; 1970-01-01 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int monthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Splits on blanks, commas and dashes into words; the clock stays whole.
std::array<std::string, 8> words(std::string_view text, size_t& count) {
  std::array<std::string, 8> out;
  count = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Words after the eighth are counted but not stored; httpDate rejects any count other than 5
    // or 6. Repeated separators, such as the padded asctime day, add no empty words.
    if (count < out.size()) out[count] = word;
    ++count;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

bool allDigits(std::string_view s) {
  // The limit of ten digits keeps the later stoi and stoll calls within range.
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> clockSeconds(std::string_view hms) {
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
  const std::string_view h = hms.substr(0, 2), m = hms.substr(3, 2), s = hms.substr(6, 2);
  if (!allDigits(h) || !allDigits(m) || !allDigits(s)) return std::nullopt;
  const int hh = std::stoi(std::string(h)), mm = std::stoi(std::string(m)),
            ss = std::stoi(std::string(s));
  // A seconds value of 60 is accepted for a leap second.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return int64_t{hh} * 3600 + mm * 60 + ss;
}

// Seconds since 1970 of an HTTP-date in any of its three forms.
std::optional<int64_t> httpDate(std::string_view text) {
  size_t n = 0;
  const std::array<std::string, 8> w = words(text, n);
  std::string day, month, year, clock;
  if (n == 6 && w[5] == "GMT") {
    // "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT"
    day = w[1], month = w[2], year = w[3], clock = w[4];
  } else if (n == 5) {
    // "Sun Nov  6 08:49:37 1994"
    day = w[2], month = w[1], year = w[4], clock = w[3];
  } else {
    return std::nullopt;
  }
  const int m = monthIndex(month);
  const std::optional<int64_t> secs = clockSeconds(clock);
  if (!m || !secs || !allDigits(day) || day.size() > 2 || !allDigits(year)) return std::nullopt;
  int64_t y = std::stoll(year);
  // "94" becomes 1994 and "05" becomes 2005.
  if (year.size() == 2) y += y < 70 ? 2000 : 1900;  // two-digit years of the RFC 850 form
  const int d = std::stoi(day);
  if (d < 1 || d > 31) return std::nullopt;
  return daysFromCivil(y, m, d) * 86400 + *secs;
}

}  // namespace

std::optional<int64_t> retryAfterDelayMs(std::string_view value, int64_t nowUnixSeconds) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  int64_t ms = 0;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything longer than the cap's digits is past the cap anyway.
    ms = value.size() > 7 ? kMaxRetryAfterMs : std::stoll(std::string(value)) * 1000;
  } else if (const std::optional<int64_t> when = httpDate(value)) {
    // A date in the past gives a negative wait, which the clamp raises to kMinRetryAfterMs.
    ms = (*when - nowUnixSeconds) * 1000;
  } else {
    return std::nullopt;
  }
  return std::clamp(ms, kMinRetryAfterMs, kMaxRetryAfterMs);
}

}  // namespace callerid
