/*
 * Reads a registry export (.reg text) and keeps what it says about one key: whether the key exists
 * and what its values are. RegFile::parse hands the bytes to a RegFileParser, which decodes them
 * to UTF-8, checks the header line, then walks the lines once in order, so a later set or deletion
 * overrides an earlier one. Lines it cannot use are skipped and recorded as problems with their
 * 1-based line number, rather than stopping the parse. value and valueNames then read the map the
 * parser filled.
 */
#include "platform/RegFile.h"

#include <cstdint>
#include <utility>

#include "platform/Text.h"

namespace callerid::platform {

namespace {

// The only two accepted first lines; decode compares them after trimming blanks, case-sensitively.
constexpr std::string_view kVersion5Header = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRegedit4Header = "REGEDIT4";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Nothing but blanks, or a comment, from `pos` on.
bool onlyCommentFrom(std::string_view s, size_t pos) {
  // A position past the end counts as an empty rest, so "=-" with nothing after it is accepted.
  std::string_view rest = trimBlanks(s.substr(pos < s.size() ? pos : s.size()));
  return rest.empty() || rest.front() == ';';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits, nothing else.
bool parseHex32(std::string_view s, uint32_t& out) {
  // At most eight digits, so the shifts never push bits out: "FFFFFFFF" gives 0xFFFFFFFF, while ""
  // and a nine-digit string are rejected.
  if (s.empty() || s.size() > 8) return false;
  out = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

// Lower-cased, root spelled out, no surrounding blanks or trailing '\', so
// that two spellings of one key compare equal.
std::string canonicalKeyPath(std::string_view path) {
  path = trimBlanks(path);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  std::string out;
  if (startsWithAsciiNoCase(path, "HKLM") && (path.size() == 4 || path[4] == '\\')) {
    out = "HKEY_LOCAL_MACHINE";
    out += path.substr(4);
  } else {
    out = path;
  }
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Requires a backslash right after the ancestor, so "a\bc" is not below "a\b", while "a\b\c" is.
bool isSameOrBelow(std::string_view path, std::string_view ancestor) {
  if (path.size() == ancestor.size()) return path == ancestor;
  return path.size() > ancestor.size() && path.substr(0, ancestor.size()) == ancestor &&
         path[ancestor.size()] == '\\';
}

// Reads a quoted name or text starting at the '"' at `pos`. Returns the
// position after the closing quote, or npos when the quote is not closed.
size_t parseQuoted(std::string_view s, size_t pos, std::string& out) {
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
      out += s[++pos];
    } else if (c == '"') {
      return pos + 1;
    } else {
      out += c;
    }
  }
  return std::string_view::npos;
}

// CR, LF and CRLF each end one line. "\r\r" gives an empty line between, and a terminator at the
// very end adds no empty last line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view firstLine(std::string_view text) {
  size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace

// Byte order after ASCII lower-casing, with a prefix first ("ab" before "abc"). So "Name" and
// "NAME" compare equal, and non-ASCII bytes compare as they are.
bool RegFile::NameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(lowerAscii(a[i]));
    auto cb = static_cast<unsigned char>(lowerAscii(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// One pass over the file's lines; fills a RegFile.
class RegFileParser {
 public:
  RegFileParser(RegFile& out, std::string_view keyPath)
      : out_(out), key_(canonicalKeyPath(keyPath)) {}

  void run(std::string_view bytes) {
    std::string text;
    if (!decode(bytes, text)) return;
    std::vector<std::string_view> lines = splitLines(text);
    // Index 0 is the header that decode already checked. lineNo is 1-based, as in an editor.
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t lineNo = i + 1;
      std::string_view s = trimBlanks(lines[i]);
      if (s.empty() || s.front() == ';') continue;
      if (s.front() == '[') {
        keyLine(lineNo, s);
      } else if (s.front() == '"' || s.front() == '@') {
        valueLine(lineNo, s, lines, i);
      } else {
        skipped(lineNo, "neither a key, a value nor a comment");
      }
    }
  }

 private:
  // None until the first key line, Key inside a section of the tracked key, Other inside any other
  // key or after a broken key line.
  enum class Section { None, Key, Other };

  void problem(size_t line, std::string message) {
    out_.problems_.push_back(RegFileProblem{line, std::move(message)});
  }

  void skipped(size_t line, std::string why) { problem(line, std::move(why) + "; line skipped"); }

  // Finds the encoding and the format; leaves the file as UTF-8 in `text`.
  bool decode(std::string_view bytes, std::string& text) {
    // A UTF-16LE or UTF-8 byte-order mark is removed and decides the encoding. Without one, a
    // REGEDIT4 header means ANSI, and anything else is kept as UTF-8. The header is then checked
    // on the decoded text.
    if (bytes.substr(0, 2) == "\xFF\xFE") {
      text = utf8FromUtf16LeBytes(bytes.substr(2));
    } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      text = bytes.substr(3);
    } else if (trimBlanks(firstLine(bytes)) == kRegedit4Header) {
      text = utf8FromAnsi(bytes);
    } else {
      text = bytes;
    }
    std::string_view header = trimBlanks(firstLine(text));
    if (header == kVersion5Header) {
      out_.format_ = RegFile::Format::Version5;
      return true;
    }
    if (header == kRegedit4Header) {
      out_.format_ = RegFile::Format::Regedit4;
      return true;
    }
    problem(1, "not a registry file: the first line must be \"" + std::string(kVersion5Header) +
                   "\" or \"" + std::string(kRegedit4Header) +
                   "\" (UTF-16LE, UTF-8 or ANSI); the whole file is ignored");
    return false;
  }

  void keyLine(size_t lineNo, std::string_view s) {
    // Set before any check, so values under a malformed key line are never credited to the key of
    // the previous section.
    section_ = Section::Other;
    if (s.back() != ']') {
      problem(lineNo, "key line without a closing ']'; its values are skipped");
      return;
    }
    std::string_view inner = s.substr(1, s.size() - 2);
    const bool deletion = !inner.empty() && inner.front() == '-';
    if (deletion) inner.remove_prefix(1);
    const std::string path = canonicalKeyPath(inner);
    if (path.empty()) {
      problem(lineNo, "empty key name; its values are skipped");
      return;
    }
    // Deleting the tracked key or any key above it removes the key with all its values collected
    // so far; a later section for it can create it again.
    if (deletion) {
      if (isSameOrBelow(key_, path)) {
        out_.keyPresent_ = false;
        out_.values_.clear();
      }
      return;
    }
    // A section of a subkey creates the key above it as well.
    if (isSameOrBelow(path, key_)) out_.keyPresent_ = true;
    if (path == key_) section_ = Section::Key;
  }

  void valueLine(size_t lineNo, std::string_view s, const std::vector<std::string_view>& lines,
                 size_t& i) {
    std::string name;
    // For '@', the default value, parsing starts after the '@', and the name stays empty.
    size_t pos = 1;
    if (s.front() == '"') {
      pos = parseQuoted(s, 0, name);
      if (pos == std::string_view::npos) {
        skipped(lineNo, "value name without a closing quote");
        return;
      }
    }
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '=') {
      skipped(lineNo, "no '=' after the value name");
      return;
    }
    std::string data(trimBlanks(s.substr(pos + 1)));
    // Continuations are joined before the section check, so the data lines of a skipped value are
    // consumed here and not reported again as stray lines.
    if (startsWithAsciiNoCase(data, "hex")) joinContinuations(data, lines, i);

    if (section_ == Section::None) {
      skipped(lineNo, "value before the first key line");
      return;
    }
    std::optional<RegValue> value;
    std::string why;
    if (!parseData(data, value, why)) {
      skipped(lineNo, why);
      return;
    }
    // Values of other keys are still parsed, so their errors are reported, but only the tracked
    // key's values are kept.
    if (section_ != Section::Key) return;
    if (value) {
      out_.values_.insert_or_assign(std::move(name), std::move(*value));
    } else {
      auto it = out_.values_.find(name);
      if (it != out_.values_.end()) out_.values_.erase(it);
    }
  }

  // Hex data goes on while a line ends in '\'. Comment lines in between are
  // passed over; a blank line or the start of another entry ends the data.
  static void joinContinuations(std::string& data, const std::vector<std::string_view>& lines,
                                size_t& i) {
    // Each trailing backslash pulls in the next non-comment line and moves i there, so run does
    // not read it again. For example, "hex:01,02,\" then "  03" gives "hex:01,02,03". At the end
    // of the file, the data keeps what it has without the backslash.
    while (!data.empty() && data.back() == '\\') {
      data.pop_back();
      size_t j = i + 1;
      while (j < lines.size() && trimBlanks(lines[j]).substr(0, 1) == ";") ++j;
      if (j >= lines.size()) break;
      std::string_view next = trimBlanks(lines[j]);
      if (next.empty() || next.front() == '[' || next.front() == '"' || next.front() == '@') break;
      data += next;
      i = j;
    }
  }

  // `value` is left empty for a deletion ("Name"=-).
  bool parseData(std::string_view data, std::optional<RegValue>& value, std::string& why) {
    // Leaves value empty for "=-", which valueLine turns into erasing the name.
    if (!data.empty() && data.front() == '-') {
      if (!onlyCommentFrom(data, 1)) return fail(why, "unexpected text after '=-'");
      value.reset();
      return true;
    }
    if (!data.empty() && data.front() == '"') {
      std::string text;
      size_t end = parseQuoted(data, 0, text);
      if (end == std::string_view::npos) return fail(why, "text without a closing quote");
      if (!onlyCommentFrom(data, end)) return fail(why, "unexpected text after the closing quote");
      value = textValue(RegType::Sz, text);
      return true;
    }
    // Text after ';' is a comment. The number is stored as four little-endian bytes, so
    // "dword:0000002a" gives 2A 00 00 00.
    if (startsWithAsciiNoCase(data, "dword:")) {
      std::string_view digits = data.substr(6);
      size_t end = digits.find(';');
      digits = trimBlanks(digits.substr(0, end));
      uint32_t n = 0;
      if (!parseHex32(digits, n)) return fail(why, "dword needs 1 to 8 hex digits");
      std::string bytes{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                        static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
      value = RegValue{RegType::Dword, std::move(bytes), utf16Texts()};
      return true;
    }
    if (startsWithAsciiNoCase(data, "hex")) {
      // Plain "hex:" is binary. "hex(N):" takes N as the type number in hex, so hex(2) gives type
      // 2, and hex(7) gives type 7.
      size_t pos = 3;
      uint32_t type = static_cast<uint32_t>(RegType::Binary);
      if (pos < data.size() && data[pos] == '(') {
        size_t close = data.find(')', pos);
        if (close == std::string_view::npos ||
            !parseHex32(data.substr(pos + 1, close - pos - 1), type)) {
          return fail(why, "hex(N) needs a type of 1 to 8 hex digits");
        }
        pos = close + 1;
      }
      if (pos >= data.size() || data[pos] != ':') return fail(why, "no ':' after hex");
      std::string bytes;
      if (!parseHexBytes(data.substr(pos + 1), bytes)) {
        return fail(why, "hex data must be two-digit hex bytes separated by commas");
      }
      value = RegValue{static_cast<RegType>(type), std::move(bytes), utf16Texts()};
      return true;
    }
    return fail(why, "unknown kind of data (expected \"text\", dword:, hex: or hex(N):)");
  }

  static bool fail(std::string& why, const char* message) {
    why = message;
    return false;
  }

  // Each comma-separated token needs one or two hex digits ("1,ff" gives 01 FF). An empty token
  // between two commas fails, because parseHex32 rejects empty input.
  static bool parseHexBytes(std::string_view list, std::string& out) {
    list = trimBlanks(list.substr(0, list.find(';')));
    size_t start = 0;
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      std::string_view token = trimBlanks(
          list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
      uint32_t byte = 0;
      if (token.size() > 2 || !parseHex32(token, byte)) return false;
      out += static_cast<char>(byte);
      if (comma == std::string_view::npos) break;
      start = comma + 1;  // a comma at the very end is accepted, as exports write before a '\'
    }
    return true;
  }

  // Version 5 files keep texts as UTF-16LE, and REGEDIT4 files keep them as ANSI.
  bool utf16Texts() const { return out_.format_ == RegFile::Format::Version5; }

  // Stored the way the registry holds a text, with its terminating NUL.
  RegValue textValue(RegType type, const std::string& utf8) const {
    // In a Version 5 file, "ab" is stored as 61 00 62 00 00 00: two NUL bytes end UTF-16, and one
    // ends ANSI.
    if (utf16Texts())
      return RegValue{type, utf16LeBytesFromUtf8(utf8) + std::string(2, '\0'), true};
    return RegValue{type, ansiFromUtf8(utf8) + std::string(1, '\0'), false};
  }

  RegFile& out_;
  const std::string key_;
  Section section_ = Section::None;
};

RegFile RegFile::parse(std::string_view bytes, std::string_view keyPath) {
  RegFile file;
  RegFileParser(file, keyPath).run(bytes);
  return file;
}

std::optional<RegValue> RegFile::value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy of the stored value, found by the same case-insensitive name order.
  return it->second;
}

std::vector<std::string> RegFile::valueNames() const {
  // Names come out in the map's order, as they were first spelled in the file when a later line
  // changed only the case.
  std::vector<std::string> names;
  for (const auto& entry : values_) names.push_back(entry.first);
  return names;
}

}  // namespace callerid::platform
