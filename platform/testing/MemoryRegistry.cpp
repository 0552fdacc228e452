/*
 * Holds the values of a single fake key in a map inside a shared State, guarded by its mutex.
 * Setters lock and edit the map; openLocalMachineKey ignores the path and hands out a MemoryKey
 * holding a copy of the map, so values set or removed after opening do not show through an already
 * opened key. setKeyPresent(false) makes opening return null.
 */
#include "platform/testing/MemoryRegistry.h"

#include <map>
#include <utility>

#include "platform/Mutex.h"
#include "platform/Text.h"

namespace callerid::platform {

struct MemoryRegistry::State {
  Mutex mu;
  std::map<std::string, RegValue> values GUARDED_BY(mu);
  bool keyPresent GUARDED_BY(mu) = true;
};

namespace {
class MemoryKey : public RegistryKey {
 public:
  explicit MemoryKey(std::map<std::string, RegValue> values) : values_(std::move(values)) {}
  std::optional<RegValue> value(const std::string& name) override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, RegValue> values_;
};
}  // namespace

MemoryRegistry::MemoryRegistry() : state_(std::make_shared<State>()) {}

std::shared_ptr<MemoryRegistry::State> MemoryRegistry::state() { return state_; }

void MemoryRegistry::set(const std::string& name, RegValue value) {
  auto s = state();
  MutexLock lock(s->mu);
  s->values[name] = std::move(value);
}

void MemoryRegistry::setDword(const std::string& name, int32_t value) {
  auto u = static_cast<uint32_t>(value);
  // Little-endian, low byte first: -2 is 0xFFFFFFFE, stored as FE FF FF FF.
  std::string bytes{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                    static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
  set(name, RegValue{RegType::Dword, bytes, true});
}

void MemoryRegistry::setText(const std::string& name, const std::string& utf8, RegType type) {
  set(name, RegValue{type, utf16LeBytesFromUtf8(utf8) + std::string(2, '\0'), true});
}

void MemoryRegistry::remove(const std::string& name) {
  auto s = state();
  MutexLock lock(s->mu);
  s->values.erase(name);
}

void MemoryRegistry::setKeyPresent(bool present) {
  auto s = state();
  MutexLock lock(s->mu);
  s->keyPresent = present;
}

std::unique_ptr<RegistryKey> MemoryRegistry::openLocalMachineKey(const std::string& /*subKey*/) {
  auto s = state();
  MutexLock lock(s->mu);
  if (!s->keyPresent) return nullptr;
  return std::make_unique<MemoryKey>(s->values);
}

}  // namespace callerid::platform
