/*
 * Turns 16 bytes into call-ID text. formatGuid writes each byte as two upper-case hex digits and
 * puts a dash before bytes 4, 6, 8 and 10. formatRandomGuid first overwrites bits of bytes 6 and 8
 * in the caller's own array.
 */
#include "platform/Guid.h"

namespace callerid::platform {

std::string formatGuid(const unsigned char bytes[16]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string formatRandomGuid(unsigned char bytes[16]) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return formatGuid(bytes);
}

}  // namespace callerid::platform
