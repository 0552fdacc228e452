// The registry on Windows: keys under HKEY_LOCAL_MACHINE, opened read-only
// with no view flag, so a 32-bit build reads the 32-bit view on 64-bit
// Windows, where 32-bit installers write it.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/Registry.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

namespace {

// Owns one open handle; closed when the key object goes.
class Win32Key : public RegistryKey {
 public:
  explicit Win32Key(HKEY key) : key_(key) {}
  ~Win32Key() override { RegCloseKey(key_); }
  Win32Key(const Win32Key&) = delete;
  Win32Key& operator=(const Win32Key&) = delete;

  // Throws std::runtime_error when the value exists but cannot be read.
  std::optional<RegValue> value(const std::string& name) override {
    const std::wstring wideName = win32::wide(name);
    std::string data(256, '\0');
    // The value can grow between the call that reports its size and the one
    // that reads it (an operator editing it), hence a few rounds.
    for (int round = 0; round < 8; ++round) {
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data.size());
      const LONG rc = RegQueryValueExW(key_, wideName.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (rc == ERROR_MORE_DATA) {
        data.assign(size > data.size() ? size : data.size() * 2, '\0');
        continue;
      }
      if (rc != ERROR_SUCCESS) {
        throw std::runtime_error("registry value '" + name + "' cannot be read: " +
                                 win32::systemMessage(static_cast<unsigned long>(rc)));
      }
      data.resize(size);
      return RegValue{static_cast<RegType>(type), std::move(data), true};
    }
    throw std::runtime_error("registry value '" + name + "' kept changing size while being read");
  }

 private:
  HKEY key_;
};

class Win32Registry : public Registry {
 public:
  std::unique_ptr<RegistryKey> openLocalMachineKey(const std::string& subKey) override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(subKey).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return nullptr;
    }
    return std::make_unique<Win32Key>(key);
  }
};

}  // namespace

Registry& systemRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace callerid::platform
