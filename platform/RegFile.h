#pragma once
// Reader of the text files the registry editor exports and imports (.reg),
// used on POSIX to stand in for the registry. Portable, so it is tested
// natively.
//
// Accepted: "Windows Registry Editor Version 5.00" files in UTF-16LE with a
// BOM or in UTF-8 with or without one, and "REGEDIT4" files in the ANSI code
// page. The header must be the first line. Entries, one per line:
//   [KEY]   [-KEY]   ; comment   "Name"="text"   @="text"   "Name"=-
//   "Name"=dword:1a2b   "Name"=hex:01,02   "Name"=hex(N):01,02  (N in hex)
// Hex data may go on over several lines, each but the last ending in '\'.
// In quoted names and texts \" and \\ are escapes; any other backslash is
// kept as written. A ';' after a complete entry starts a comment.
//
// The file is taken as an import would leave the registry: later sections of
// the same key add to it, "Name"=- removes a value, [-KEY] removes the key
// and everything below it, a section of a subkey brings its parent keys into
// being. Key and value names compare without regard to ASCII case. The root
// may be written HKEY_LOCAL_MACHINE or HKLM.
//
// A line that cannot be read is skipped and reported in problems(); the rest
// of the file still counts. A file without a known header yields no key.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace callerid::platform {

struct RegFileProblem {
  size_t line = 0;      // 1-based line where the skipped entry starts
  std::string message;  // what is wrong, without file name or line number
};

class RegFile {
 public:
  enum class Format { Unknown, Version5, Regedit4 };

  // Reads a whole file's bytes and keeps the values of `keyPath` (a full
  // path such as HKEY_LOCAL_MACHINE\Software\Maker\Product). Never
  // throws on bad input. Text values come out as RegValue data the way the
  // registry would hold them: UTF-16LE with a terminating NUL (utf16 set) in
  // version 5 files, ANSI bytes with a NUL (utf16 clear) in REGEDIT4 files.
  // hex(2) and hex(7) bytes are kept as written; their utf16 flag follows the
  // file's format likewise.
  static RegFile parse(std::string_view bytes, std::string_view keyPath);

  Format format() const { return format_; }
  bool keyPresent() const { return keyPresent_; }
  // The value named `name` (ASCII case ignored); nothing when absent.
  std::optional<RegValue> value(std::string_view name) const;
  // The names of the key's values, as written in the file, in name order.
  std::vector<std::string> valueNames() const;
  const std::vector<RegFileProblem>& problems() const { return problems_; }

 private:
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  friend class RegFileParser;

  Format format_ = Format::Unknown;
  bool keyPresent_ = false;
  std::map<std::string, RegValue, NameLess> values_;
  std::vector<RegFileProblem> problems_;
};

}  // namespace callerid::platform
