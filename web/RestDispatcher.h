#pragma once
// The REST layer: takes every request whose path matches "/Dravolin*"
// (case ignored), checks the contexts "Dravolin" and "Pexar", keeps the
// client sessions, maps the HTTP method to a server method of `CallerID`
// and answers {"result":[...]} or one of the fixed error answers.
//
// Thread-safe: any number of requests at once; the only shared state is the
// session registry, which guards itself.

#include <string_view>

#include "service/core/SharedState.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/RestSessionRegistry.h"

namespace callerid {

class RestDispatcher {
 public:
  static constexpr std::string_view kContext = "Dravolin";
  static constexpr std::string_view kRestContext = "Pexar";

  RestDispatcher(SharedState& state, RestSessionRegistry& sessions);

  // True when the dispatch should hand `path` to this layer.
  static bool matchesPath(std::string_view path);

  // Fills status, reason, headers and body. Errors of the server methods
  // become answers; only failures of the process itself (out of memory)
  // escape as exceptions.
  void handle(const HttpRequest& request, HttpResponse& response);

 private:
  // A request in the REST context; `rest` is the path after it. The steps,
  // in the order their refusals win: PATCH (500), the session (a presented
  // id that is not live: 403), "/CloseSession/", any query parameter other
  // than the session id (409), the Pragma header, a method other than GET,
  // PUT, POST and DELETE (501), then the server method.
  void handleRest(const HttpRequest& request, std::string_view rest, HttpResponse& response);

  SharedState& state_;
  RestSessionRegistry& sessions_;
};

}  // namespace callerid
