/*
 * Turns one parsed request into an answer: an Authorization header with a scheme other than Basic
 * is refused, then a module is leased from the pool and dispatches, and the lease returns the
 * module when handle returns. Members are built in declaration order, and context_ refers to
 * sessions_ and page_ and pool_ to context_, so that order must stay.
 */
#include "web/WebApplication.h"
#include "platform/Text.h"

#include "web/WebLimits.h"

namespace callerid {

WebApplication::WebApplication(SharedState& state, platform::Clock& clock)
    : sessions_(clock, kRestSessionDurationMs),
      page_(monitorPageTemplate()),
      context_{state, sessions_, page_, {}},
      pool_(context_, kMaxActiveModules) {}

void WebApplication::TerminateAllSessions() { sessions_.terminateAll(); }

void WebApplication::setDispatchHook(std::function<void(const HttpRequest&)> hook) {
  context_.dispatchHook = std::move(hook);
}

HttpResponse WebApplication::handle(const HttpRequest& request) {
  HttpResponse response;
  if (const std::string* authorization = request.header("Authorization")) {
    // Only the scheme matters: Basic credentials are accepted and nothing
    // uses them; any other scheme ends the request before the dispatch.
    std::string_view value = trimBlanks(*authorization);
    // The scheme is the text up to the first blank or tab: "basic abc" passes, "Bearer x" gets
    // 401.
    std::string_view scheme = value.substr(0, value.find_first_of(" \t"));
    if (!platform::equalsAsciiNoCase(scheme, "Basic")) {
      response.status = 401;
      response.setHeader("WWW-Authenticate", "Basic");
      response.body = "Unsupported authorization scheme.";
      return response;
    }
  }
  WebModulePool::Lease module = pool_.acquire();
  // An empty lease means kMaxActiveModules requests are already being served.
  if (!module) {
    response.status = 500;
    response.body = "Maximum number of concurrent connections exceeded.  Please try again later";
    return response;
  }
  module->Dispatch(request, response);
  return response;
}

}  // namespace callerid
