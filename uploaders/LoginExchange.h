#pragma once
// The login that a periodic uploader runs before its first post.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Clock.h"
#include "uploaders/RequestProfile.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

inline constexpr int64_t kLoginRetryWaitMs = 5000;

struct LoginSettings {
  std::string baseUrl;
  std::string resource;
  // As the configuration delivers it (trimmed, upper-cased): exactly "POST"
  // selects a POST login, every other text (the empty one too) a GET login.
  std::string method;
  std::string username;
  std::string password;
};

enum class LoginOutcome {
  Succeeded,  // an answer with status 200
  Stopped,    // told to terminate, or the service is stopping
};

// Called after every attempt that got an answer, whatever its status, with
// the login response (after the further wait when the status was not 200).
using LoginAnswerCallback = std::function<void(const RestResponse& answer)>;

// Runs on the calling uploader's thread with that uploader's own objects.
//
// GET: the authenticator takes the user name and password (so the
// uploader's later posts carry them too); the body stays what the request
// holds (the sample login text). POST: the body becomes
// {"username":...,"password":...} by the JSON writer's rules; the
// authenticator keeps its values.
//
// Attempts: the first at once, every later one after a wait of
// kLoginRetryWaitMs; an answer other than 200 adds a further wait of
// kLoginRetryWaitMs (so failure answers come 10 s apart), a transport error
// does not. Before each attempt, and during every wait, a terminate request
// or ServiceStopping ends the exchange with Stopped.
//
// REQUIRES: loginRequest.Client == &loginClient and loginClient.Authenticator
// == &authenticator (the uploader's linked objects).
LoginOutcome runLoginExchange(RestClient& loginClient, RestRequest& loginRequest,
                              HttpBasicAuthenticator& authenticator, const LoginSettings& settings,
                              const UploaderContext& ctx, const platform::StopSignal& terminate,
                              const LoginAnswerCallback& onAnswer = nullptr);

}  // namespace callerid
