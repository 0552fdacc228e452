/*
 * Gives each transport error kind a short text for traces. Other, and any value outside the listed
 * kinds, falls out of the switch to "other".
 */
#include "platform/HttpClient.h"

namespace callerid::platform {

const char* toString(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl: return "invalid URL";
    case HttpErrorKind::NameResolution: return "name resolution";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Timeout: return "time-out";
    case HttpErrorKind::Tls: return "TLS";
    case HttpErrorKind::Broken: return "broken connection";
    case HttpErrorKind::Other: break;
  }
  return "other";
}

}  // namespace callerid::platform
