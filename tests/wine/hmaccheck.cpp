// hmaccheck.exe KEY MESSAGE: prints the lower-case hex HMAC-SHA256 of MESSAGE
// under KEY, as the service signs event posts, so the Wine run can hold the
// Windows crypto path to a published known answer. Exit 1 when the
// platform's crypto fails, 2 on wrong usage.
#include <cstdio>
#include <exception>

#include "platform/Hmac.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hmaccheck KEY MESSAGE\n");
    return 2;
  }
  try {
    const auto digest = callerid::platform::hmacSha256(argv[1], argv[2]);
    std::printf("%s\n", callerid::platform::lowerHex(digest).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hmaccheck: %s\n", e.what());
    return 1;
  }
}
