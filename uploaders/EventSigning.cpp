/*
 * Builds the timestamp and HMAC-SHA256 signature header pair for an event body, or no headers at
 * all when no signing key is set.
 */
#include "uploaders/EventSigning.h"

#include <string>

#include "platform/Hmac.h"

namespace callerid {

std::vector<platform::HttpHeader> signatureHeaders(std::string_view key, int64_t unixSeconds,
                                                   std::string_view body) {
  if (key.empty()) return {};
  const std::string timestamp = std::to_string(unixSeconds);
  std::string signed_;
  signed_.reserve(timestamp.size() + 1 + body.size());
  // The signed text is the timestamp, a dot, then the body: timestamp 42 with body {} signs
  // "42.{}".
  signed_.append(timestamp).append(".").append(body);
  return {{kTimestampHeader, timestamp},
          {kSignatureHeader, "sha256=" + platform::lowerHex(platform::hmacSha256(key, signed_))}};
}

}  // namespace callerid
