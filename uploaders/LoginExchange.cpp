#include "uploaders/LoginExchange.h"

#include "json/Json.h"

namespace callerid {

LoginOutcome runLoginExchange(RestClient& loginClient, RestRequest& loginRequest,
                              HttpBasicAuthenticator& authenticator, const LoginSettings& settings,
                              const UploaderContext& ctx, const platform::StopSignal& terminate,
                              const LoginAnswerCallback& onAnswer) {
  loginClient.BaseURL = settings.baseUrl;
  loginRequest.Resource = settings.resource;
  if (settings.method == "POST") {
    json::Object credentials;
    credentials.append("username", settings.username);
    credentials.append("password", settings.password);
    loginRequest.Body = json::write(json::Value(std::move(credentials)));
    loginRequest.Method = platform::HttpMethod::Post;
  } else {
    authenticator.Username = settings.username;
    authenticator.Password = settings.password;
    loginRequest.Method = platform::HttpMethod::Get;
  }

  for (bool first = true;; first = false) {
    if (!first && !waitUnlessStopped(ctx, terminate, kLoginRetryWaitMs)) return LoginOutcome::Stopped;
    if (stopRequested(ctx, terminate)) return LoginOutcome::Stopped;

    const platform::HttpResult result = execute(loginRequest, ctx.http);
    if (!result.answered()) continue;  // tried again after the usual wait only

    const RestResponse answer =
        loginRequest.Response
            ? *loginRequest.Response
            : RestResponse{result.answer().status,
                           decodeAnswerText(result.answer().body, result.answer().contentType)};
    if (answer.StatusCode == 200) {
      if (onAnswer) onAnswer(answer);
      return LoginOutcome::Succeeded;
    }
    const bool waited = waitUnlessStopped(ctx, terminate, kLoginRetryWaitMs);
    // The attempt was answered, so its caller hears of it even when a stop
    // cut the further wait short.
    if (onAnswer) onAnswer(answer);
    if (!waited) return LoginOutcome::Stopped;
  }
}

}  // namespace callerid
