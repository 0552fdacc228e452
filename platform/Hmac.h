#pragma once
// HMAC-SHA256 from the platform's own crypto: CNG (BCrypt) on Windows,
// libcrypto on POSIX. Never hand-written: a signature a receiver checks
// must come from a vetted implementation.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace callerid::platform {

using Sha256Digest = std::array<uint8_t, 32>;

// HMAC-SHA256 of `message` under `key` (any length, empty included).
// Thread-safe. Throws std::runtime_error when the platform's crypto fails
// (it does not for valid input; a broken installation is the only cause).
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two digits per byte.
std::string lowerHex(const Sha256Digest& digest);

}  // namespace callerid::platform
