/*
 * POSIX side of the host interface. dladdr locates the library's own file, getenv reads the
 * scenario variable, and Wide outs are malloc'd char16_t strings.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "devicesim/SimulatorHost.h"

namespace callerid::devicesim {
namespace {
// Any object inside this library tells dladdr which file we were loaded from.
const char kAnchor = 0;
}  // namespace

std::filesystem::path libraryFilePath() {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object.
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname);
}

std::optional<std::filesystem::path> scenarioPathFromEnvironment() {
  const char* value = std::getenv("ORVANE_SIM_SCENARIO");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

OrvaneWide allocateWide(const std::u16string& text) {
  // One extra unit holds the terminating 0 written below.
  auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  p[text.size()] = 0;
  return p;
}

}  // namespace callerid::devicesim
