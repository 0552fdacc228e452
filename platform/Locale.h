#pragma once
// The locale's texts: the long time of the diagnostic log, the regional
// date-time of line entries (and its parse-back), and linguistic upper-casing.

#include <memory>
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

class Locale {
 public:
  virtual ~Locale() = default;
  virtual std::string longTime(const LocalDateTime& t) = 0;
  virtual std::string shortDate(const LocalDateTime& t) = 0;
  // Short date, a blank and long time; the time is left out at exactly
  // midnight. parseDateTime reads back what this writes (and a date alone).
  virtual std::string dateTimeText(const LocalDateTime& t) = 0;
  virtual std::optional<LocalDateTime> parseDateTime(std::string_view text) = 0;
  // Upper-case by the locale's linguistic casing rules; UTF-8 in and out.
  virtual std::string upperCase(std::string_view utf8) = 0;
};

// A locale driven by format pictures; upper-casing is the platform's.
class PictureLocale : public Locale {
 public:
  explicit PictureLocale(LocaleFormats formats);
  std::string longTime(const LocalDateTime& t) override;
  std::string shortDate(const LocalDateTime& t) override;
  std::string dateTimeText(const LocalDateTime& t) override;
  std::optional<LocalDateTime> parseDateTime(std::string_view text) override;
  std::string upperCase(std::string_view utf8) override;
  const LocaleFormats& formats() const { return formats_; }

 private:
  LocaleFormats formats_;
};

std::string formatPicture(std::string_view picture, const LocalDateTime& t,
                          const LocaleFormats& names);
// Parses `text` against `picture` from `pos`; advances `pos`. Fields the
// picture lacks keep their value in `out`.
bool parsePicture(std::string_view picture, std::string_view text, size_t& pos,
                  LocalDateTime& out, const LocaleFormats& names);

// The formats of the locale the process runs under.
LocaleFormats systemLocaleFormats();
// Platform upper-casing under the process locale.
std::string systemUpperCase(std::string_view utf8);
// The process-wide locale (created on first use).
Locale& systemLocale();

}  // namespace callerid::platform
