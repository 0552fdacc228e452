/*
 * Runs one uploader's loop. An optional login comes first, and its credentials then go on every
 * post. An optional gate runs before the first post. Posts are then built from nextBody until a
 * stop request, a missing body, a failed post under FailedPost::Ends, or an unset interval ends
 * the run. postOnce builds and sends one post, and postAndGoOn turns its outcome into going on or
 * stopping, following failedPost.
 */
#include "uploaders/PeriodicUpload.h"

#include <utility>

namespace callerid {

namespace {

enum class PostResult { NoBody, Answered, NotAnswered };

PostResult postOnce(const PeriodicUpload& upload, UploadRequest& post, const UploaderContext& ctx) {
  std::optional<std::string> body = upload.nextBody();
  if (!body) return PostResult::NoBody;
  post.body = std::move(*body);
  // A true result from sendCountedRequest counts as answered; the same request object is reused
  // across posts, so only its body changes.
  return sendCountedRequest(post, ctx, upload.stream) ? PostResult::Answered
                                                      : PostResult::NotAnswered;
}

// Makes and sends the next post; false when the run ends with it.
bool postAndGoOn(const PeriodicUpload& upload, UploadRequest& post, const UploaderContext& ctx) {
  if (upload.failedPost == FailedPost::Ends)
    return postOnce(upload, post, ctx) == PostResult::Answered;  // what it throws ends the run too
  try {
    return postOnce(upload, post, ctx) != PostResult::NoBody;
  } catch (...) {
    // Under Ignored, an exception from nextBody or from the send counts as a failed post, and the
    // run goes on to the next interval.
    return true;
  }
}

}  // namespace

void runPeriodicUpload(const PeriodicUpload& upload, const UploaderContext& ctx,
                       const platform::StopSignal& terminate) {
  Credentials credentials = presetCredentials();
  if (upload.login) {
    const LoginOutcome outcome =
        runLoginExchange(*upload.login, credentials, ctx, terminate, upload.onLoginAnswer);
    if (outcome != LoginOutcome::Succeeded) return;
  }

  UploadRequest post = postRequest(upload.baseUrl, upload.resource);
  post.credentials = credentials;
  if (upload.beforeFirstPost && !upload.beforeFirstPost()) return;
  while (!stopRequested(ctx, terminate)) {
    if (!postAndGoOn(upload, post, ctx)) return;
    if (!upload.intervalMs) return;
    waitUnlessStopped(ctx, terminate, *upload.intervalMs);
  }
}

}  // namespace callerid
