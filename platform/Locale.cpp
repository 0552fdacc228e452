/*
 * Formats and parses dates and times by Windows-style pictures such as "M/d/yyyy". forEachToken
 * cuts a picture into letter runs and literal text and hands each piece to a callback.
 * formatPicture writes a field for each piece, and parsePicture reads fields back while advancing
 * a shared position. Locale applies its own short-date and long-time pictures through these two.
 * parseDateTime chains them (date, one blank, time) before checking calendar ranges, and
 * systemLocale builds one Locale from the platform's formats on its first call.
 */
#include "platform/Locale.h"

#include <cctype>

#include "platform/Text.h"

namespace callerid::platform {

namespace {

// Left-pads with zeros only, never truncates, so pad(7, 2) is "07" and pad(2024, 2) stays "2024".
std::string pad(int value, size_t width) {
  std::string s = std::to_string(value);
  while (s.size() < width) s.insert(s.begin(), '0');
  return s;
}

// Splits a picture into runs of one letter ("yyyy", "h") and literals.
template <typename Fn>
void forEachToken(std::string_view picture, Fn&& fn) {
  // Quoted text goes to fn as one literal, and an unclosed quote runs to the end of the picture. A
  // run of a picture letter goes as the letter and its count ("yyyy" gives 'y', 4). Any other
  // character goes alone as a literal, with '\0' as the letter.
  size_t i = 0;
  while (i < picture.size()) {
    char c = picture[i];
    if (c == '\'') {
      size_t end = picture.find('\'', i + 1);
      if (end == std::string_view::npos) end = picture.size();
      fn('\0', 0, picture.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (std::string_view("dMyhHmst").find(c) != std::string_view::npos) {
      size_t j = i;
      while (j < picture.size() && picture[j] == c) ++j;
      fn(c, j - i, std::string_view{});
      i = j;
      continue;
    }
    fn('\0', 0, picture.substr(i, 1));
    ++i;
  }
}

// Reads at most maxDigits digits and leaves pos after them, so "123" with maxDigits 2 yields 12
// and leaves pos at '3'. It is false, with value untouched, when no digit is at pos.
bool readNumber(std::string_view text, size_t& pos, size_t maxDigits, int& value) {
  size_t start = pos;
  int v = 0;
  while (pos < text.size() && pos - start < maxDigits &&
         std::isdigit(static_cast<unsigned char>(text[pos]))) {
    v = v * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return false;
  value = v;
  return true;
}

// A non-empty AM/PM designator at `pos`, in any case.
bool designatorAt(std::string_view text, size_t pos, std::string_view word) {
  // An empty designator never matches, so a locale without AM/PM texts cannot consume text here.
  return !word.empty() && startsWithAsciiNoCase(text.substr(pos), word);
}

}  // namespace

std::string formatPicture(std::string_view picture, const LocalDateTime& t,
                          const LocaleFormats& names) {
  std::string out;
  // Counts above two act like two ("ddd" gives two digits). Note that 'y' switches to the
  // four-digit year only at three or more letters: 2024 gives "24" for "yy" and "2024" for "yyy".
  forEachToken(picture, [&](char c, size_t n, std::string_view literal) {
    switch (c) {
      case '\0': out += literal; break;
      case 'd': out += pad(t.day, n >= 2 ? 2 : 1); break;
      case 'M': out += pad(t.month, n >= 2 ? 2 : 1); break;
      case 'y': out += n <= 2 ? pad(t.year % 100, 2) : pad(t.year, 4); break;
      // Maps the 24-hour clock to 12-hour: hour 0 gives 12, hour 13 gives 1, hour 12 stays 12.
      case 'h': out += pad(t.hour % 12 == 0 ? 12 : t.hour % 12, n >= 2 ? 2 : 1); break;
      case 'H': out += pad(t.hour, n >= 2 ? 2 : 1); break;
      case 'm': out += pad(t.minute, n >= 2 ? 2 : 1); break;
      case 's': out += pad(t.second, n >= 2 ? 2 : 1); break;
      case 't': {
        const std::string& word = t.hour < 12 ? names.am : names.pm;
        out += n == 1 ? word.substr(0, 1) : word;
        break;
      }
    }
  });
  return out;
}

bool parsePicture(std::string_view picture, std::string_view text, size_t& pos, LocalDateTime& out,
                  const LocaleFormats& names) {
  bool ok = true;
  // The 12-hour value and the AM/PM choice are kept aside until the whole picture is read, because
  // the designator usually follows the hour it changes.
  int hour12 = -1;
  int pmFlag = -1;
  forEachToken(picture, [&](char c, size_t n, std::string_view literal) {
    if (!ok) return;
    int v = 0;
    switch (c) {
      case '\0':
        if (text.substr(pos, literal.size()) != literal) {
          ok = false;
        } else {
          pos += literal.size();
        }
        return;
      case 'd':
        ok = readNumber(text, pos, 2, v);
        out.day = v;
        return;
      case 'M':
        ok = readNumber(text, pos, 2, v);
        out.month = v;
        return;
      case 'y': {
        size_t start = pos;
        ok = readNumber(text, pos, 4, v);
        // One or two digits mean a year in 2000–2099 ("24" gives 2024). Three or four digits are
        // taken as they stand.
        out.year = (pos - start <= 2) ? 2000 + v : v;
        return;
      }
      case 'h':
        ok = readNumber(text, pos, 2, v);
        hour12 = v;
        return;
      case 'H':
        ok = readNumber(text, pos, 2, v);
        out.hour = v;
        return;
      case 'm':
        ok = readNumber(text, pos, 2, v);
        out.minute = v;
        return;
      case 's':
        ok = readNumber(text, pos, 2, v);
        out.second = v;
        return;
      case 't': {
        std::string am = n == 1 ? names.am.substr(0, 1) : names.am;
        std::string pm = n == 1 ? names.pm.substr(0, 1) : names.pm;
        if (designatorAt(text, pos, am)) {
          pos += am.size();
          pmFlag = 0;
        } else if (designatorAt(text, pos, pm)) {
          pos += pm.size();
          pmFlag = 1;
        } else if (!am.empty() || !pm.empty()) {
          ok = false;
        }
        return;
      }
    }
  });
  if (!ok) return false;
  // Applies the deferred 12-hour clock: 12 AM gives 0, 12 PM gives 12, 3 PM gives 15. With no
  // designator read, the hour counts as AM, and an hour outside 1–12 fails.
  if (hour12 >= 0) {
    if (hour12 < 1 || hour12 > 12) return false;
    out.hour = hour12 % 12 + (pmFlag == 1 ? 12 : 0);
  }
  return true;
}

Locale::Locale(LocaleFormats formats, UpperCaseRule upperCase)
    : formats_(std::move(formats)), upperCase_(upperCase) {}

std::string Locale::longTime(const LocalDateTime& t) const {
  return formatPicture(formats_.longTime, t, formats_);
}

std::string Locale::shortDate(const LocalDateTime& t) const {
  return formatPicture(formats_.shortDate, t, formats_);
}

std::string Locale::dateTimeText(const LocalDateTime& t) const {
  std::string text = shortDate(t);
  // The time is dropped only when every field including milliseconds is zero, so 00:00:00.5 still
  // gets a time.
  if (t.hour != 0 || t.minute != 0 || t.second != 0 || t.millisecond != 0) {
    text += ' ';
    text += longTime(t);
  }
  return text;
}

std::optional<LocalDateTime> Locale::parseDateTime(std::string_view text) const {
  text = trimControlAndBlank(text);
  LocalDateTime t;
  // Starts the year at 0 so that a short-date picture without a year fails the year < 1 check
  // below instead of passing with a default.
  t.year = 0;
  size_t pos = 0;
  if (!parsePicture(formats_.shortDate, text, pos, t, formats_)) return std::nullopt;
  // After the date, only a single blank and then a full time may follow; "2/29/2024 3:05:00 PM"
  // parses to 15:05:00.
  if (pos < text.size()) {
    if (text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!parsePicture(formats_.longTime, text, pos, t, formats_)) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // February allows 29 here, and the leap test below narrows it: 2/29/2024 and 2/29/2000 pass,
  // while 2/29/2023 and 2/29/1900 are rejected.
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDaysInMonth[t.month - 1] ||
      t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.month == 2 && t.day == 29 && !leap) return std::nullopt;
  return t;
}

std::string Locale::upperCase(std::string_view utf8) const { return upperCase_(utf8); }

Locale& systemLocale() {
  // A function-local static, so its construction happens once even with concurrent first calls.
  static Locale locale(systemLocaleFormats());
  return locale;
}

}  // namespace callerid::platform
