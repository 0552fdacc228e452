#pragma once
// The locale's texts: the long time of the diagnostic log, the regional
// date-time of line entries (and its parse-back), and linguistic upper-casing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace callerid::platform {

// Format pictures in one notation on every platform (the Windows one):
// d dd M MM yy yyyy  h hh (12 h) H HH (24 h) m mm s ss  t tt (AM/PM)
// 'quoted' literal text; every other character stands for itself.
struct LocaleFormats {
  std::string shortDate = "M/d/yyyy";
  std::string longTime = "h:mm:ss tt";
  std::string am = "AM";
  std::string pm = "PM";
};

// A casing rule: UTF-8 text in, its upper-case form out.
using UpperCaseRule = std::string (*)(std::string_view utf8);

// Platform upper-casing under the process locale (linguistic casing).
std::string systemUpperCase(std::string_view utf8);

// A locale is its data: the format pictures and designators, and the casing
// rule. The system's comes from the platform (systemLocale); tests build one
// from the data they need. Immutable, so any thread may use it.
class Locale {
 public:
  explicit Locale(LocaleFormats formats, UpperCaseRule upperCase = systemUpperCase);

  std::string longTime(const LocalDateTime& t) const;
  std::string shortDate(const LocalDateTime& t) const;
  // Short date, a blank and long time; the time is left out at exactly
  // midnight. parseDateTime reads back what this writes (and a date alone).
  std::string dateTimeText(const LocalDateTime& t) const;
  std::optional<LocalDateTime> parseDateTime(std::string_view text) const;
  // Upper-case by the locale's linguistic casing rules; UTF-8 in and out.
  std::string upperCase(std::string_view utf8) const;
  const LocaleFormats& formats() const { return formats_; }

 private:
  LocaleFormats formats_;
  UpperCaseRule upperCase_;
};

std::string formatPicture(std::string_view picture, const LocalDateTime& t,
                          const LocaleFormats& names);
// Parses `text` against `picture` from `pos`; advances `pos`. Fields the
// picture lacks keep their value in `out`.
bool parsePicture(std::string_view picture, std::string_view text, size_t& pos, LocalDateTime& out,
                  const LocaleFormats& names);

// The formats of the locale the process runs under (GetLocaleInfoEx on
// Windows, nl_langinfo on POSIX).
LocaleFormats systemLocaleFormats();
// The process-wide locale: the system's formats and casing (created on
// first use).
Locale& systemLocale();

}  // namespace callerid::platform
