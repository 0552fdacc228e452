/*
 * Converts between UTF-8, UTF-16 code units and UTF-16LE bytes, and checks or repairs UTF-8. Every
 * UTF-8 reader here uses decodeUtf8 and handles each byte it rejects on its own, either as one
 * U+FFFD or as a failure, so all of them agree on what is invalid. Going back to UTF-8, unpaired
 * surrogates become U+FFFD before appendUtf8 writes each code point.
 */
#include "platform/Text.h"

namespace callerid::platform {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Utf8Char decodeUtf8(std::string_view s, size_t pos) {
  // byte(i) does no bounds check: pos must be inside s, and each branch checks `left` before
  // reading past the lead byte.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t left = s.size() - pos;
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1};
  if (c0 < 0xC2) return {0, 0};  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    if (left < 2 || !isContinuation(byte(1))) return {0, 0};
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (left < 3) return {0, 0};
    const unsigned char c1 = byte(1);
    // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates).
    const unsigned char low = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < low || c1 > high || !isContinuation(byte(2))) return {0, 0};
    // Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (left < 4) return {0, 0};
    const unsigned char c1 = byte(1);
    // F0 needs 90..BF (no overlong), F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char low = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < low || c1 > high || !isContinuation(byte(2)) || !isContinuation(byte(3))) {
      return {0, 0};
    }
    // Example: F0 9F 98 80 gives 0x1F000 | 0x600 | 0 = U+1F600.
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
            4};
  }
  return {0, 0};
}

char32_t nextCodePoint(std::string_view text, size_t& pos) {
  const Utf8Char ch = decodeUtf8(text, pos);
  // Only the lead byte is consumed, so the next byte is read on its own: C3 41 yields U+FFFD and
  // then 'A'.
  if (ch.length == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += ch.length;
  return ch.codePoint;
}

std::u16string utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = nextCodePoint(utf8, pos);
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives D800 + 0x3D = D83D and DC00 + 0x200 =
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf8FromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string utf8FromUtf16LeBytes(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Low byte first; an odd trailing byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return utf8FromUtf16(units);
}

std::string utf16LeBytesFromUtf8(std::string_view utf8) {
  std::string out;
  for (char16_t u : utf16FromUtf8(utf8)) {
    // Low byte first; no BOM or terminating NUL is added.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t length = decodeUtf8(text, pos).length;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t length = decodeUtf8(text, pos).length;
    // One U+FFFD per rejected byte, the same step nextCodePoint takes.
    if (length == 0) {
      appendUtf8(out, 0xFFFD);
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithAsciiNoCase(a, b);
}

bool startsWithAsciiNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

// Bytes up to 0x20 are removed, tabs, line ends and NUL among them; UTF-8 bytes are kept.
std::string_view trimControlAndBlank(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

void blankControlCharacters(std::string& text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Replacing in place keeps the length, and UTF-8 bytes (all 0x80 or above) are left alone.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
}

}  // namespace callerid::platform
