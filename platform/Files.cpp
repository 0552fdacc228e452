#include "platform/Files.h"

namespace callerid::platform {

namespace {

// A decimal number as std::to_string writes it: digits, no leading zero,
// at most what fits a 32-bit process id or counter.
std::optional<uint64_t> plainDecimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string replaceTemporaryPath(const std::string& path, uint64_t pid, uint64_t counter) {
  return path + ".tmp" + std::to_string(pid) + "." + std::to_string(counter);
}

std::optional<uint64_t> replaceTemporaryOwner(std::string_view suffix) {
  constexpr std::string_view kTag = ".tmp";
  if (!suffix.starts_with(kTag)) return std::nullopt;
  suffix.remove_prefix(kTag.size());
  const size_t dot = suffix.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> pid = plainDecimal(suffix.substr(0, dot));
  if (!pid || *pid == 0 || !plainDecimal(suffix.substr(dot + 1))) return std::nullopt;
  return pid;
}

}  // namespace callerid::platform
