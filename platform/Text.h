#pragma once
// Text encodings. Inside the service every text is UTF-8; these convert at
// the edges (Win32 wide APIs, BSTRs, ANSI files, UTF-16 files).

#include <cstddef>
#include <string>
#include <string_view>

namespace callerid::platform {

// Invalid sequences become U+FFFD.
std::u16string utf16FromUtf8(std::string_view utf8);
std::string utf8FromUtf16(std::u16string_view utf16);
// Reads little-endian UTF-16 bytes.
std::string utf8FromUtf16LeBytes(std::string_view bytes);
std::string utf16LeBytesFromUtf8(std::string_view utf8);
bool isValidUtf8(std::string_view text);
// The text with each invalid sequence replaced by U+FFFD, byte by byte as
// utf16FromUtf8 (and the JSON writer) replace them; valid text is unchanged.
std::string validUtf8(std::string_view text);

// The system ANSI code page: UTF-8 on POSIX; the active code page on Windows,
// where a character the code page lacks becomes its default character.
std::string ansiFromUtf8(std::string_view utf8);
// Always valid UTF-8: on POSIX invalid sequences become U+FFFD (validUtf8).
std::string utf8FromAnsi(std::string_view ansi);

// Trim of characters at or below the blank, at both ends.
std::string_view trimControlAndBlank(std::string_view text);
// Replaces each control character (below the blank, and DEL) with a blank,
// so that the text stays on one line wherever it is written.
void blankControlCharacters(std::string& text);

// ASCII case rules (protocol tokens, header names, switches, registry
// names): only A-Z and a-z fold, every other byte stands for itself, so no
// locale can turn one word into another.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool equalsAsciiNoCase(std::string_view a, std::string_view b);
bool startsWithAsciiNoCase(std::string_view text, std::string_view prefix);

// One UTF-8 sequence read at `pos` (which must be inside `text`): its code
// point and byte length, or length 0 when the bytes there are not a
// well-formed sequence (overlong forms, encoded surrogates, code points above
// U+10FFFF, truncation). Every reader of UTF-8 in the service uses this one,
// so all of them agree on what is valid.
struct Utf8Char {
  char32_t codePoint;
  size_t length;
};
Utf8Char decodeUtf8(std::string_view text, size_t pos);
// The code point at `pos`, advancing `pos` past it; a byte that does not
// start a well-formed sequence reads as U+FFFD and is passed alone, as
// validUtf8 and utf16FromUtf8 replace it.
char32_t nextCodePoint(std::string_view text, size_t& pos);
// Appends one code point (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace callerid::platform
