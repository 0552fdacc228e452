#pragma once
// The service's settings: values under the registry key
// HKEY_LOCAL_MACHINE\Software\DravolinPexar\OrvaneCallerID\v1, one reader
// per value, named after it.
// Nothing is cached: every call reads the registry again. A missing key and
// a missing value both give the default. Thread-safe (each call opens its
// own key handle).

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/Locale.h"
#include "platform/Registry.h"
#include "service/core/DiagnosticLog.h"

namespace callerid {

// The service's key below HKEY_LOCAL_MACHINE, where every setting lives. On
// POSIX the .reg file that stands in for the registry names it in full:
// [HKEY_LOCAL_MACHINE\Software\DravolinPexar\OrvaneCallerID\v1].
inline constexpr const char* kServiceKeyPath = "Software\\DravolinPexar\\OrvaneCallerID\\v1";

// A value stored with the wrong type: "Invalid data type for '%s'", or for
// an integer longer than 4 bytes "Failed to get data for '%s'".
struct ConfigurationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Configuration {
 public:
  static constexpr int32_t kDefaultOutboxLimit = 10000;

  Configuration(platform::Registry& registry, DiagnosticLog& log, platform::Locale& locale);

  int32_t Port();
  std::string CallHistoryFilePath();
  std::string CallLogBaseURL();
  std::string CallLogResource();
  int32_t CallLogTimeout();
  std::string StatusBaseURL();
  std::string CallHistoryBaseURL();
  int32_t StatusInterval();
  std::string StatusLoginBaseURL();
  std::string StatusLoginResource();
  std::string StatusResource();
  std::string StatusLoginPassword();
  std::string StatusLoginMethod();
  int32_t CallHistoryInterval();
  std::string CallHistoryLoginBaseURL();
  std::string CallHistoryLoginResource();
  std::string CallHistoryResource();
  int32_t CallHistoryCount();
  std::string CallHistoryPassword();
  std::string CallHistoryLoginMethod();
  // The operations listener (an extension; no line written): 0 = off.
  int32_t OpsPort();
  // The numeric address it binds; "127.0.0.1" when unset or empty.
  std::string OpsAddress();

  // Extensions: absent, the service runs exactly as without them. None of
  // these readers writes a line.
  // 1: event records go through the durable outbox; anything else: one
  // attempt each.
  int32_t CallLogDelivery();
  // Most records the outbox keeps; below 1 becomes 10000.
  int32_t CallLogOutboxLimit();
  // Key of the event posts' signature; empty: not signed. Used as stored.
  std::string CallLogSigningKey();

 private:
  platform::Registry& registry_;
  DiagnosticLog& log_;
  platform::Locale& locale_;
};

}  // namespace callerid
