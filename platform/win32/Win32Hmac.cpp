/*
 * Computes HMAC-SHA256 through Windows CNG. One algorithm provider is opened on first use and
 * shared by the process. Each call creates a keyed hash object, feeds it the message and finishes
 * it into a Sha256Digest. Every CNG failure becomes a std::runtime_error that names the step and
 * the status.
 */
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <string>

#include "platform/Hmac.h"

namespace callerid::platform {

namespace {

// Non-negative statuses (success and informational) pass, as with NT_SUCCESS. Warnings and errors
// have the high bit set and fail.
bool succeeded(NTSTATUS status) { return status >= 0; }

[[noreturn]] void fail(const char* step, NTSTATUS status) {
  // The status is printed unsigned, so a failure code never appears as a negative number.
  throw std::runtime_error(std::string("HMAC-SHA256 failed in ") + step + ", status " +
                           std::to_string(static_cast<unsigned long>(status)));
}

// The algorithm provider, opened once for the process: opening one is
// costly and an open provider may be shared by any number of threads.
BCRYPT_ALG_HANDLE hmacProvider() {
  // Static initialisation runs once, even with threads racing. If it throws, the next call tries
  // again.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                        BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!succeeded(status)) fail("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return provider;
}

class HashHandle {
 public:
  // Owns one keyed hash object for a single computation and destroys it when the object goes.
  explicit HashHandle(std::string_view key) {
    // CNG wants a non-null secret pointer even for an empty key.
    static UCHAR empty = 0;
    PUCHAR secret = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    const NTSTATUS status = BCryptCreateHash(hmacProvider(), &handle_, nullptr, 0, secret,
                                             static_cast<ULONG>(key.size()), 0);
    if (!succeeded(status)) fail("BCryptCreateHash", status);
  }
  ~HashHandle() { BCryptDestroyHash(handle_); }
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  HashHandle hash(key);
  // An empty message is not fed at all. The digest is then the HMAC of the key over empty input.
  if (!message.empty()) {
    const NTSTATUS status =
        BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                       static_cast<ULONG>(message.size()), 0);
    if (!succeeded(status)) fail("BCryptHashData", status);
  }
  Sha256Digest digest{};
  // BCryptFinishHash requires the output size to equal the hash length, which the digest's size
  // provides.
  const NTSTATUS status = BCryptFinishHash(hash.get(), digest.data(), digest.size(), 0);
  if (!succeeded(status)) fail("BCryptFinishHash", status);
  return digest;
}

}  // namespace callerid::platform
