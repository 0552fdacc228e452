#pragma once
// What a durable event post does after an attempt: which answers are worth
// another try, how long to wait before it, and what a Retry-After line asks.
//
// Plain functions without state; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace callerid {

enum class AttemptOutcome {
  Delivered,  // any status below 400
  Retry,      // no answer, 408, 425, 429, 5xx (and anything from 500 up)
  Final,      // every other 4xx: sending the same post again cannot help
};

// `status` is nullopt when the attempt got no answer (transport error).
AttemptOutcome classifyAttempt(std::optional<int> status);

inline constexpr int64_t kFirstRetryDelayMs = 1000;
inline constexpr int64_t kMaxRetryDelayMs = 300000;
// The most a Retry-After line may make us wait; longer asks are cut to it.
inline constexpr int64_t kMaxRetryAfterMs = 3600000;
// The least: a service answering "Retry-After: 0" again and again must not
// make a hot loop of posts.
inline constexpr int64_t kMinRetryAfterMs = 1000;

// The wait after the `failures`-th failed attempt of one record (1 after the
// first): min(300 s, 1 s * 2^(failures-1)), scaled by jitter into
// [half the delay, the full delay]; `jitter01` is a draw from [0, 1]
// (values outside are clamped). Spreading the retries keeps many services
// restarted at once from being hit by every sender in the same second.
int64_t backoffDelayMs(int failures, double jitter01);

// The wait a Retry-After value asks for: delta-seconds ("120") or an
// HTTP-date ("Sun, 06 Nov 1994 08:49:37 GMT", also the obsolete RFC 850 and
// asctime forms), measured from `nowUnixSeconds`, clamped to
// [kMinRetryAfterMs, kMaxRetryAfterMs]. nullopt when the value is empty or
// neither form.
std::optional<int64_t> retryAfterDelayMs(std::string_view value, int64_t nowUnixSeconds);

}  // namespace callerid
