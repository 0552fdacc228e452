#pragma once
// The routine that the status reporter and the call-history uploader share:
// an optional login, then a post at a fixed interval until told to stop.
// What they post, and what besides a stop ends them, is given in a
// PeriodicUpload; each reads its own settings into one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "uploaders/LoginExchange.h"
#include "uploaders/RequestProfile.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

// What a post that got no answer (a transport error, or an error thrown
// while its body was made or it was sent) does to the run.
enum class FailedPost {
  Ignored,  // the next post follows after the interval
  Ends,     // the run ends
};

struct PeriodicUpload {
  // Set: log in first (runLoginExchange); the posts start only after an
  // answer with status 200. A GET login's credentials go on every post.
  std::optional<LoginSettings> login;
  // After every answered login attempt.
  LoginAnswerCallback onLoginAnswer;
  // Where the posts go, as configured.
  std::string baseUrl;
  std::string resource;
  // From the end of one post to the next; unset: a single post.
  std::optional<int64_t> intervalMs;
  // Runs once after the login, before the first post; false ends the run.
  // Unset: the first post goes out at once.
  std::function<bool()> beforeFirstPost;
  // The body of the next post; nullopt ends the run without that post.
  std::function<std::optional<std::string>()> nextBody;
  FailedPost failedPost = FailedPost::Ignored;
  // Which stream the posts are counted under in the service's metrics.
  PostStream stream = PostStream::Status;
};

// Runs `upload` on the calling thread until it ends by its own rules, the
// thread is told to terminate, or ServiceStopping is set (waits are cut
// short; a send in flight is bounded by its 30 s time-outs). Nothing is
// sent on the way out. The credentials start as presetCredentials() for
// each run, so one uploader's login never reaches another's posts.
void runPeriodicUpload(const PeriodicUpload& upload, const UploaderContext& ctx,
                       const platform::StopSignal& terminate);

}  // namespace callerid
