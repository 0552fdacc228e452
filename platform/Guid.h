#pragma once
#include <string>

namespace callerid::platform {

// Call IDs: a fresh random GUID, upper-case hex 8-4-4-4-12, no braces.
class GuidSource {
 public:
  virtual ~GuidSource() = default;
  virtual std::string newGuid() = 0;
};

GuidSource& systemGuids();
// Formats 16 bytes (RFC 4122 byte order) as upper-case 8-4-4-4-12.
std::string formatGuid(const unsigned char bytes[16]);

}  // namespace callerid::platform
