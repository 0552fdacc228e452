#pragma once
// Everything between a parsed request and its answer: the Authorization
// check, the module pool and the dispatch, and the REST sessions. No
// sockets: the host owns it and hands `handle` to the HTTP server as its
// handler; tests call it directly.

#include <functional>

#include "platform/Clock.h"
#include "service/core/SharedState.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/PageProducer.h"
#include "web/RestSessionRegistry.h"
#include "web/WebModuleUnit1.h"

namespace callerid {

class WebApplication {
 public:
  WebApplication(SharedState& state, platform::Clock& clock);

  // Thread-safe; any number of requests at once.
  HttpResponse handle(const HttpRequest& request);

  // Ends every REST session: each earlier session id is answered 403.
  // Thread-safe.
  void TerminateAllSessions();

  RestSessionRegistry& sessions() { return sessions_; }
  const WebModulePool& pool() const { return pool_; }
  // Tests only. REQUIRES: no request is being handled.
  void setDispatchHook(std::function<void(const HttpRequest&)> hook);

 private:
  RestSessionRegistry sessions_;
  PageProducer page_;
  WebModuleContext context_;
  WebModulePool pool_;
};

}  // namespace callerid
