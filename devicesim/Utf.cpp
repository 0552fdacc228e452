/*
 * Decodes UTF-8 into UTF-16 one code point at a time. It writes U+FFFD for each byte or sequence
 * it cannot accept and splits code points above U+FFFF into surrogate pairs.
 */
#include "devicesim/Utf.h"

namespace callerid::devicesim {

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t extra;
    char32_t minimum;
    if (byte < 0x80) {
      out.push_back(byte);
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      cp = byte & 0x1F, extra = 1, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      cp = byte & 0x0F, extra = 2, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      cp = byte & 0x07, extra = 3, minimum = 0x10000;
    } else {
      // A stray continuation byte, or a lead byte from 0xF8 up, is replaced on its own.
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= extra && i + k < text.size(); ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) break;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Rejects truncated sequences, overlong forms (C0 80 decodes to 0, below the minimum 0x80),
    // values past U+10FFFF and encoded surrogates.
    if (k <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      i += k;  // resume at the byte that broke the sequence
      continue;
    }
    i += k;
    // U+1F600 becomes 0xF600 after the subtraction, which gives 0xD83D and then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace callerid::devicesim
