/*
 * Renders a 32-byte digest as 64 lower-case hex characters, high nibble first, so the byte 0x3A
 * becomes "3a".
 */
#include "platform/Hmac.h"

namespace callerid::platform {

std::string lowerHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace callerid::platform
