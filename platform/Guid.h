#pragma once
#include <memory>
#include <string>

namespace callerid::platform {

// Call IDs: a fresh random GUID, upper-case hex 8-4-4-4-12, no braces.
// Call IDs key the history and the remote call log across restarts, so every
// GUID comes from the operating system's random source, never from a
// generator seeded once per process.
class GuidSource {
 public:
  virtual ~GuidSource() = default;
  virtual std::string newGuid() = 0;
};

// The process's source; thread-safe.
GuidSource& systemGuids();
// A source of its own, drawing from the same system random source.
std::unique_ptr<GuidSource> newSystemGuidSource();

// Formats 16 bytes (RFC 4122 byte order) as upper-case 8-4-4-4-12.
std::string formatGuid(const unsigned char bytes[16]);
// Sets the version (4, random) and variant (RFC 4122) bits of 16 random bytes
// and formats them.
std::string formatRandomGuid(unsigned char bytes[16]);

}  // namespace callerid::platform
