#pragma once
// A test double of platform/Registry.h. Only tests and fuzz targets link it
// (callerid_platform_testing); production code never includes platform/testing/.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Registry.h"

namespace callerid::platform {

// Test registry held in memory: one key, whatever path it is opened by.
// Thread-safe.
class MemoryRegistry : public Registry {
 public:
  MemoryRegistry();
  void set(const std::string& name, RegValue value);
  void setDword(const std::string& name, int32_t value);
  void setText(const std::string& name, const std::string& utf8, RegType type = RegType::Sz);
  void remove(const std::string& name);
  void setKeyPresent(bool present);
  std::unique_ptr<RegistryKey> openLocalMachineKey(const std::string& subKey) override;

 private:
  struct State;
  std::shared_ptr<State> state();
  // Made with the registry, not at first use: two threads that first use
  // it at once would otherwise each make one, and lose what one of them set.
  const std::shared_ptr<State> state_;
};

}  // namespace callerid::platform
