// What a durable event post does after an answer: deliver, retry or give
// up; how long the back-off waits; what a Retry-After line asks for.

#include "uploaders/RetryPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace callerid {
namespace {

// Only the HTTP status decides the outcome. No answer at all (nullopt), 408, 425, 429 and 5xx
// retry. Any 2xx or 3xx counts as delivered. The other 4xx codes shown are final.
TEST(RetryPolicyTest, ClassifiesAnswersAndTransportErrors) {
  struct Case {
    std::optional<int> status;
    AttemptOutcome expected;
  };
  const Case cases[] = {
      {std::nullopt, AttemptOutcome::Retry},  // refused, time-out, broken
      {200, AttemptOutcome::Delivered},      {201, AttemptOutcome::Delivered},
      {204, AttemptOutcome::Delivered},      {302, AttemptOutcome::Delivered},
      {399, AttemptOutcome::Delivered},      {400, AttemptOutcome::Final},
      {401, AttemptOutcome::Final},          {404, AttemptOutcome::Final},
      {409, AttemptOutcome::Final},          {422, AttemptOutcome::Final},
      {408, AttemptOutcome::Retry},          {425, AttemptOutcome::Retry},
      {429, AttemptOutcome::Retry},          {500, AttemptOutcome::Retry},
      {503, AttemptOutcome::Retry},          {599, AttemptOutcome::Retry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyAttempt(c.status), c.expected)
        << (c.status ? std::to_string(*c.status) : "no answer");
  }
}

// The expected values fit a base of 1000 ms, doubled for each failure after the first and capped
// at 300000, then scaled from half to full by the jitter. For example, 3 failures give 4000, times
// 0.5 + 0.5 × 0.5, which is 3000. And 10 failures give 512000, capped to 300000, times 0.5 at
// jitter 0, which is 150000.
TEST(RetryPolicyTest, BackoffDoublesFromOneSecondToFiveMinutesWithinItsJitter) {
  struct Case {
    int failures;
    double jitter;
    int64_t expectedMs;
  };
  const Case cases[] = {
      {1, 1.0, 1000},      {1, 0.0, 500},     {2, 1.0, 2000},    {3, 0.5, 3000},
      {9, 1.0, 256000},    {10, 1.0, 300000}, {10, 0.0, 150000}, {11, 1.0, 300000},
      {1000, 1.0, 300000},                  // no overflow however long the outage
      {1, 7.0, 1000},      {1, -3.0, 500},  // draws outside [0, 1] are clamped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoffDelayMs(c.failures, c.jitter), c.expectedMs)
        << c.failures << " failures, jitter " << c.jitter;
  }
}

// A count of seconds, or an HTTP date taken relative to nowUnix, comes out in milliseconds clamped
// to [1000, 3600000]. A date 30 s ahead gives 30000, one already past gives 1000, and one a day
// ahead gives an hour. Text that is neither gives nullopt, such as a sign, a fraction, an unknown
// month or hour 25.
TEST(RetryPolicyTest, RetryAfterTakesSecondsAndAllThreeDateFormsWithinItsBounds) {
  // 1994-11-06 08:49:37 UTC.
  constexpr int64_t kDate = 784111777;
  struct Case {
    const char* value;
    int64_t nowUnix;
    std::optional<int64_t> expectedMs;
  };
  const Case cases[] = {
      {"120", 0, 120000},
      {" 5 ", 0, 5000},
      {"0", 0, 1000},                        // never a hot loop
      {"7200", 0, 3600000},                  // at most an hour
      {"99999999999999999999", 0, 3600000},  // no overflow
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 30, 30000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kDate - 90, 90000},
      {"Sun Nov  6 08:49:37 1994", kDate - 2, 2000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate + 600, 1000},  // already past
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 86400, 3600000},
      {"", 0, std::nullopt},
      {"soon", 0, std::nullopt},
      {"-5", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", kDate, std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", kDate, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryAfterDelayMs(c.value, c.nowUnix), c.expectedMs) << "'" << c.value << "'";
  }
}

}  // namespace
}  // namespace callerid
