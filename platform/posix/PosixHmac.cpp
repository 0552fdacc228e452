#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "platform/Hmac.h"

namespace callerid::platform {

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A null key pointer with length 0 is taken as "no key" by some
  // versions; an empty key must still be an empty key.
  static const unsigned char kEmpty = 0;
  const void* keyBytes =
      key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  const unsigned char* ok = HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), digest.data(), &length);
  if (!ok || length != digest.size()) throw std::runtime_error("HMAC-SHA256 failed in libcrypto");
  return digest;
}

}  // namespace callerid::platform
