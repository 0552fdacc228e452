#pragma once
#include <string>

namespace callerid::platform {

// The IPv4 text (at most 16 characters) of the first Ethernet adapter whose
// first address is set and not 0.0.0.0, else "". CALLERID_LOCAL_ADDRESS,
// when set, overrides the lookup on every platform (tests and demos).
class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  virtual std::string localIPv4() = 0;
};

NetworkInfo& systemNetworkInfo();

}  // namespace callerid::platform
