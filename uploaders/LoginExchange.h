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

// Called after every attempt that got an answer, whatever its status (after
// the further wait when the status was not 200).
using LoginAnswerCallback = std::function<void(const UploadAnswer& answer)>;

// The login request of `settings`, and what it does to the uploader's
// credentials. GET: `credentials` become the settings' user name and
// password, so the uploader's later posts carry them too; the body is the
// sample login text. POST: the body is {"username":...,"password":...} by
// the JSON writer's rules; `credentials` stay as they are. Either way the
// request carries the credentials as they then are, and no user agent of
// its own.
UploadRequest prepareLogin(const LoginSettings& settings, Credentials& credentials);

// Runs on the calling uploader's thread: prepareLogin(), then attempts until
// an answer with status 200 or a stop. The first attempt goes out at once,
// every later one after a wait of kLoginRetryWaitMs; an answer other than
// 200 adds a further wait of kLoginRetryWaitMs (so failure answers come 10 s
// apart), a transport error does not. Before each attempt, and during every
// wait, a terminate request or ServiceStopping ends the exchange with
// Stopped.
LoginOutcome runLoginExchange(const LoginSettings& settings, Credentials& credentials,
                              const UploaderContext& ctx, const platform::StopSignal& terminate,
                              const LoginAnswerCallback& onAnswer = nullptr);

}  // namespace callerid
