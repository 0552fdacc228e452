/*
 * Reads local time and locale conventions from the C library. Calls that depend on the locale
 * first run ensureProcessLocale, which adopts the environment's locale once per process; without
 * it nl_langinfo and towupper would answer for the default C locale. The locale's date and time
 * patterns arrive as strftime patterns and are rewritten as picture strings, with fixed pictures
 * when a rewrite comes out empty.
 */
#include <langinfo.h>
#include <sys/time.h>

#include <clocale>
#include <ctime>
#include <cwctype>

#include "platform/Clock.h"
#include "platform/Locale.h"
#include "platform/Text.h"

namespace callerid::platform {

LocalDateTime localNowFromSystem() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  tm parts{};
  localtime_r(&secs, &parts);
  // tm counts years from 1900 and months from 0; microseconds become milliseconds, so 123456 gives
  // 123.
  return LocalDateTime{parts.tm_year + 1900,
                       parts.tm_mon + 1,
                       parts.tm_mday,
                       parts.tm_hour,
                       parts.tm_min,
                       parts.tm_sec,
                       static_cast<int>(tv.tv_usec / 1000)};
}

namespace {
// Translates an strftime pattern (as nl_langinfo gives it) to a picture.
std::string pictureFromStrftime(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Ordinary characters, and a lone % at the very end, are copied; picture letters are wrapped
    // in quotes so they stay literal, e.g. t becomes 't'.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      char c = pattern[i];
      if (std::string_view("dMyhHmst'").find(c) != std::string_view::npos) {
        out += '\'';
        out += c;
        out += '\'';
      } else {
        out += c;
      }
      continue;
    }
    char f = pattern[++i];
    // E, O and - modifiers are skipped to reach the conversion letter; a modifier at the very end
    // stops the translation.
    if (f == 'E' || f == 'O' || f == '-') {
      if (i + 1 == pattern.size()) break;
      f = pattern[++i];
    }
    // "%d.%m.%Y" becomes "dd.MM.yyyy"; conversions not listed produce nothing.
    switch (f) {
      case 'd': out += "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += "MM"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'H': out += "HH"; break;
      case 'k': out += "H"; break;
      case 'I': out += "hh"; break;
      case 'l': out += "h"; break;
      case 'M': out += "mm"; break;
      case 'S': out += "ss"; break;
      case 'p':
      case 'P': out += "tt"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'T': out += "HH:mm:ss"; break;
      case 'R': out += "HH:mm"; break;
      case 'r': out += "hh:mm:ss tt"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case '%': out += '%'; break;
      default: break;
    }
  }
  return out;
}

void ensureProcessLocale() {
  // A function-local static runs its initializer once, even with concurrent first callers.
  static const bool once = [] {
    std::setlocale(LC_ALL, "");
    return true;
  }();
  (void)once;
}
}  // namespace

LocaleFormats systemLocaleFormats() {
  ensureProcessLocale();
  LocaleFormats f;
  f.shortDate = pictureFromStrftime(nl_langinfo(D_FMT));
  f.longTime = pictureFromStrftime(nl_langinfo(T_FMT));
  f.am = nl_langinfo(AM_STR);
  f.pm = nl_langinfo(PM_STR);
  if (f.shortDate.empty()) f.shortDate = "MM/dd/yy";
  if (f.longTime.empty()) f.longTime = "HH:mm:ss";
  return f;
}

std::string systemUpperCase(std::string_view utf8) {
  ensureProcessLocale();
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t cp = nextCodePoint(utf8, pos);
    // Each code point maps to exactly one, so uppercasings that would lengthen the text are not
    // produced.
    appendUtf8(out, static_cast<char32_t>(std::towupper(static_cast<wint_t>(cp))));
  }
  return out;
}

std::string ansiFromUtf8(std::string_view utf8) { return std::string(utf8); }
// The ANSI code page here is UTF-8, but bytes from outside (a device
// library's buffers, hand-edited files) need not be: what goes on as text
// inside the service is always valid UTF-8.
std::string utf8FromAnsi(std::string_view ansi) { return validUtf8(ansi); }

}  // namespace callerid::platform
