/*
 * Builds the login request from its settings and repeats it on the uploader's thread until an
 * answer with status 200 or a stop, handing each answer to the caller's callback.
 */
#include "uploaders/LoginExchange.h"

#include <optional>
#include <utility>

#include "json/Json.h"

namespace callerid {

UploadRequest prepareLogin(const LoginSettings& settings, Credentials& credentials) {
  UploadRequest login;
  login.baseUrl = settings.baseUrl;
  login.resource = settings.resource;
  // Only the exact text POST takes this branch, and it leaves the caller's credentials untouched.
  if (settings.method == "POST") {
    json::Object body;
    body.append("username", settings.username);
    body.append("password", settings.password);
    login.body = json::write(json::Value(std::move(body)));
    login.method = platform::HttpMethod::Post;
  } else {
    // GET overwrites the caller's credentials, so the uploader's later posts carry the login's
    // user name and password too.
    credentials = Credentials{settings.username, settings.password};
    login.body = kSampleLoginText;
    login.method = platform::HttpMethod::Get;
  }
  login.credentials = credentials;
  return login;
}

LoginOutcome runLoginExchange(const LoginSettings& settings, Credentials& credentials,
                              const UploaderContext& ctx, const platform::StopSignal& terminate,
                              const LoginAnswerCallback& onAnswer) {
  const UploadRequest login = prepareLogin(settings, credentials);
  // The first pass skips the wait; every later pass first waits kLoginRetryWaitMs, and a stop
  // during that wait ends the exchange.
  for (bool first = true;; first = false) {
    if (!first && !waitUnlessStopped(ctx, terminate, kLoginRetryWaitMs))
      return LoginOutcome::Stopped;
    if (stopRequested(ctx, terminate)) return LoginOutcome::Stopped;

    const std::optional<UploadAnswer> answer = sendRequest(login, ctx.http);
    if (!answer) continue;  // tried again after the usual wait only

    if (answer->statusCode == 200) {
      if (onAnswer) onAnswer(*answer);
      return LoginOutcome::Succeeded;
    }
    // A non-200 answer waits once more here, so together with the loop's wait such attempts come
    // twice kLoginRetryWaitMs apart.
    const bool waited = waitUnlessStopped(ctx, terminate, kLoginRetryWaitMs);
    // The attempt was answered, so its caller hears of it even when a stop
    // cut the further wait short.
    if (onAnswer) onAnswer(*answer);
    if (!waited) return LoginOutcome::Stopped;
  }
}

}  // namespace callerid
