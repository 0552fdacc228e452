#include "uploaders/TThreadStatus.h"

#include <algorithm>

#include "uploaders/LoginExchange.h"

namespace callerid {

TThreadStatus::TThreadStatus(UploaderContext ctx, std::string statusBaseUrl, std::string loginUsername)
    : ctx_(ctx), Status_BaseURL(std::move(statusBaseUrl)), Login_Username(std::move(loginUsername)) {}

void TThreadStatus::Execute() {
  // A setting of the wrong type throws ConfigurationError here and ends the
  // run before any request.
  const int32_t interval = ctx_.config.StatusInterval();
  const std::string loginBaseUrl = ctx_.config.StatusLoginBaseURL();
  const std::string loginResource = ctx_.config.StatusLoginResource();
  const std::string resource = ctx_.config.StatusResource();
  const int64_t intervalMs = int64_t{std::max(interval, 1)} * 1000;

  if (!loginBaseUrl.empty()) {
    Login_Password = ctx_.config.StatusLoginPassword();
    const std::string method = ctx_.config.StatusLoginMethod();
    const LoginOutcome outcome = runLoginExchange(
        objects_.loginClient, objects_.loginRequest, objects_.authenticator,
        LoginSettings{loginBaseUrl, loginResource, method, Login_Username, Login_Password}, ctx_,
        terminateSignal(), [this](const RestResponse& answer) {
          // The log keeps a multi-line answer on this one line.
          if (ctx_.log.enabled())
            ctx_.log.write("Service StatusLogin Status = " + answer.Content + " Line 1724 : ");
        });
    if (outcome != LoginOutcome::Succeeded) return;
  }

  objects_.client.BaseURL = Status_BaseURL;
  objects_.request.Resource = resource;
  while (!stopRequested(ctx_, terminateSignal())) {
    try {
      // Posted as published, also when it is not JSON ("initializing.").
      objects_.request.Body = ctx_.state.StatusText.get();
      execute(objects_.request, ctx_.http);  // answers and transport errors alike are ignored
    } catch (...) {
      // A failed post never ends the reporter.
    }
    waitUnlessStopped(ctx_, terminateSignal(), intervalMs);
  }
}

}  // namespace callerid
