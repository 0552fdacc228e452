#include <windows.h>
#include <oleauto.h>

#include "devicesim/SimulatorHost.h"

namespace callerid::devicesim {
namespace {
// Any object inside this DLL identifies its module; a service's host has no
// environment of its own, so the DLL's directory is where the scenario lives.
const char kAnchor = 0;
}  // namespace

std::filesystem::path libraryFilePath() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&kAnchor), &module))
    return {};
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a bigger buffer
  }
  return {};
}

std::optional<std::filesystem::path> scenarioPathFromEnvironment() {
  const wchar_t* name = L"ORVANE_SIM_SCENARIO";
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  if (n == 0 || n >= size) return std::nullopt;
  value.resize(n);
  return std::filesystem::path(value);
}

OrvaneWide allocateWide(const std::u16string& text) {
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                           static_cast<UINT>(text.size()));
}

}  // namespace callerid::devicesim
