#include "service/core/Configuration.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/Text.h"

namespace callerid {

namespace {

using platform::RegType;
using platform::RegValue;

// What a reader got: its value, or the error it must raise once the key is
// closed and its diagnostic line is written.
template <class T>
struct Reading {
  T value{};
  std::string error;

  T take() && {
    if (!error.empty()) throw ConfigurationError(error);
    return std::move(value);
  }
};

std::string invalidDataType(const std::string& name) {
  return "Invalid data type for '" + name + "'";
}

std::string failedToGetData(const std::string& name) {
  return "Failed to get data for '" + name + "'";
}

struct Fetched {
  std::optional<RegValue> value;
  bool readFailed = false;
};

// Opens the key, reads one value and closes the key again before anything
// is made of the data: every error is raised with no handle left open.
Fetched fetch(platform::Registry& registry, const std::string& name) {
  std::unique_ptr<platform::RegistryKey> key = registry.openLocalMachineKey(kServiceKeyPath);
  if (!key) return {};
  try {
    return {key->value(name), false};
  } catch (const std::exception&) {
    return {std::nullopt, true};
  }
}

// REG_DWORD, and REG_DWORD_BIG_ENDIAN taken in the same byte order. Data of
// more than 4 bytes fails whatever its type, as it does not fit the integer;
// shorter data is zero-extended (the missing high bytes read as 0).
Reading<int32_t> readInteger(platform::Registry& registry, const std::string& name,
                             int32_t defaultValue) {
  Fetched fetched = fetch(registry, name);
  if (fetched.readFailed) return {defaultValue, failedToGetData(name)};
  if (!fetched.value) return {defaultValue, {}};
  const RegValue& v = *fetched.value;
  if (v.data.size() > 4) return {defaultValue, failedToGetData(name)};
  if (v.type != RegType::Dword && v.type != RegType::DwordBigEndian) {
    return {defaultValue, invalidDataType(name)};
  }
  uint32_t bits = 0;
  for (size_t i = 0; i < v.data.size(); ++i) {
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[i])) << (8 * i);
  }
  return {static_cast<int32_t>(bits), {}};
}

// REG_SZ and REG_EXPAND_SZ, the latter literally (no environment expansion);
// the text ends at its first NUL. Missing value: empty.
Reading<std::string> readText(platform::Registry& registry, const std::string& name) {
  Fetched fetched = fetch(registry, name);
  if (fetched.readFailed) return {{}, failedToGetData(name)};
  if (!fetched.value) return {};
  const RegValue& v = *fetched.value;
  if (v.type != RegType::Sz && v.type != RegType::ExpandSz) return {{}, invalidDataType(name)};
  const std::string& d = v.data;
  if (v.utf16) {
    size_t n = 0;
    while (n + 1 < d.size() && (d[n] != '\0' || d[n + 1] != '\0')) n += 2;
    return {platform::utf8FromUtf16LeBytes(std::string_view(d).substr(0, n)), {}};
  }
  return {platform::utf8FromAnsi(std::string_view(d).substr(0, d.find('\0'))), {}};
}

Reading<std::string> trimmedUpper(Reading<std::string> r, platform::Locale& locale) {
  if (r.error.empty()) r.value = locale.upperCase(platform::trimControlAndBlank(r.value));
  return r;
}

}  // namespace

Configuration::Configuration(platform::Registry& registry, DiagnosticLog& log,
                             platform::Locale& locale)
    : registry_(registry), log_(log), locale_(locale) {}

int32_t Configuration::Port() {
  Reading<int32_t> r = readInteger(registry_, "Port", 13647);
  log_.write("Service Port : ");
  return std::move(r).take();
}

// The line carries the text read, or nothing when the read failed.
std::string Configuration::CallHistoryFilePath() {
  Reading<std::string> r = readText(registry_, "CallHistoryFilePath");
  log_.write("Service CallHistoryFilePath = " + r.value + ": ");
  return std::move(r).take();
}

std::string Configuration::CallLogBaseURL() {
  Reading<std::string> r = readText(registry_, "CallLogBaseURL");
  log_.write("Service CallLogBaseURL OK :");
  return std::move(r).take();
}

std::string Configuration::CallLogResource() {
  return trimmedUpper(readText(registry_, "CallLogResource"), locale_).take();
}

int32_t Configuration::CallLogTimeout() {
  Reading<int32_t> r = readInteger(registry_, "CallLogTimeout", 5);
  if (r.value < 1) {
    r.value = 5;
  } else if (r.value > 60) {
    r.value = 60;
  }
  return std::move(r).take();
}

std::string Configuration::StatusBaseURL() {
  Reading<std::string> r = readText(registry_, "StatusBaseURL");
  log_.write("Service StatusBaseURL OK :");
  return std::move(r).take();
}

std::string Configuration::CallHistoryBaseURL() {
  Reading<std::string> r = readText(registry_, "CallHistoryBaseURL");
  log_.write("Service CallerHistoryBaseURL OK :");
  return std::move(r).take();
}

int32_t Configuration::StatusInterval() {
  return readInteger(registry_, "StatusInterval", 0).take();
}

std::string Configuration::StatusLoginBaseURL() {
  return trimmedUpper(readText(registry_, "StatusLoginBaseURL"), locale_).take();
}

std::string Configuration::StatusLoginResource() {
  return trimmedUpper(readText(registry_, "StatusLoginResource"), locale_).take();
}

std::string Configuration::StatusResource() {
  return trimmedUpper(readText(registry_, "StatusResource"), locale_).take();
}

std::string Configuration::StatusLoginPassword() {
  return readText(registry_, "StatusLoginPassword").take();
}

std::string Configuration::StatusLoginMethod() {
  return trimmedUpper(readText(registry_, "StatusLoginMethod"), locale_).take();
}

int32_t Configuration::CallHistoryInterval() {
  return readInteger(registry_, "CallHistoryInterval", 60).take();
}

std::string Configuration::CallHistoryLoginBaseURL() {
  return readText(registry_, "CallHistoryLoginBaseURL").take();
}

std::string Configuration::CallHistoryLoginResource() {
  return readText(registry_, "CallHistoryLoginResource").take();
}

std::string Configuration::CallHistoryResource() {
  return readText(registry_, "CallHistoryResource").take();
}

int32_t Configuration::CallHistoryCount() {
  return readInteger(registry_, "CallHistoryCount", 200).take();
}

std::string Configuration::CallHistoryPassword() {
  return readText(registry_, "CallHistoryPassword").take();
}

std::string Configuration::CallHistoryLoginMethod() {
  return trimmedUpper(readText(registry_, "CallHistoryLoginMethod"), locale_).take();
}

int32_t Configuration::CallLogDelivery() {
  return readInteger(registry_, "CallLogDelivery", 0).take();
}

int32_t Configuration::CallLogOutboxLimit() {
  Reading<int32_t> r = readInteger(registry_, "CallLogOutboxLimit", kDefaultOutboxLimit);
  if (r.value < 1) r.value = kDefaultOutboxLimit;
  return std::move(r).take();
}

std::string Configuration::CallLogSigningKey() {
  return readText(registry_, "CallLogSigningKey").take();
}

int32_t Configuration::OpsPort() { return readInteger(registry_, "OpsPort", 0).take(); }

// Trimmed, so that a value typed with a blank still names the address; an
// empty value is the default, not "no address".
std::string Configuration::OpsAddress() {
  Reading<std::string> r = readText(registry_, "OpsAddress");
  if (r.error.empty()) r.value = std::string(platform::trimControlAndBlank(r.value));
  if (r.error.empty() && r.value.empty()) r.value = "127.0.0.1";
  return std::move(r).take();
}

}  // namespace callerid
