#pragma once
// Signed event posts: with a signing key configured, each event post also
// carries
//   X-CallerID-Timestamp: <unix seconds>
//   X-CallerID-Signature: sha256=<lower-case hex HMAC-SHA256(key, timestamp "." body)>
// so a receiver can tell our posts from forged ones and refuse replays of
// old ones. The body signed is exactly the body sent (UTF-8 bytes).

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/HttpClient.h"

namespace callerid {

inline constexpr const char* kTimestampHeader = "X-CallerID-Timestamp";
inline constexpr const char* kSignatureHeader = "X-CallerID-Signature";

// The two header lines, in that order; none when `key` is empty.
std::vector<platform::HttpHeader> signatureHeaders(std::string_view key, int64_t unixSeconds,
                                                   std::string_view body);

}  // namespace callerid
