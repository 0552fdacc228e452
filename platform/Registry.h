#pragma once
// Read-only access to registry keys under HKEY_LOCAL_MACHINE, opened by
// path; which key to read is the caller's business.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace callerid::platform {

// Registry value types, with their Win32 numbers.
enum class RegType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  ResourceList = 8,
  Qword = 11,
};

struct RegValue {
  RegType type = RegType::None;
  // The stored bytes as the registry holds them. Text types are UTF-16LE
  // when `utf16` is set (Windows, Unicode .reg files), else ANSI bytes.
  std::string data;
  bool utf16 = true;
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value, or nothing when it does not exist.
  virtual std::optional<RegValue> value(const std::string& name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens HKEY_LOCAL_MACHINE\<subKey> read-only (KEY_READ, no view flag)
  // without creating it; nullptr when it cannot be opened. Each call gets
  // its own handle, so readers on several threads never share one.
  virtual std::unique_ptr<RegistryKey> openLocalMachineKey(const std::string& subKey) = 0;
};

// The platform registry: HKLM on Windows; on POSIX the .reg text file named
// by CALLERID_REGISTRY_FILE (missing or unreadable file = missing key).
Registry& systemRegistry();

// POSIX only. When CALLERID_REGISTRY_FILE names a file that cannot be read
// (missing, a directory, no permission), one line saying so and why, for the
// host to show once at start; it runs on the defaults, as with a missing
// key. Nothing when the variable is unset or empty, or the file is readable.
std::optional<std::string> unreadableRegistryFileText();

}  // namespace callerid::platform
