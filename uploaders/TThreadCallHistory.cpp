#include "uploaders/TThreadCallHistory.h"

#include <optional>
#include <utility>

#include "uploaders/PeriodicUpload.h"

namespace callerid {

void cutHistoryCopy(json::Object& copy, int32_t callHistoryCount) {
  // 64-bit so that any stored count, INT32_MIN included, gives a sound D.
  const int64_t drop = kCallHistoryCapacity - int64_t{callHistoryCount};
  if (drop <= 0 || drop >= static_cast<int64_t>(copy.size())) return;
  // Oldest first; each removal takes the first entry, as a removal by its
  // member name would (lookups act on the first entry with a name).
  for (int64_t i = 0; i < drop; ++i) copy.removeAt(0);
}

TThreadCallHistory::TThreadCallHistory(UploaderContext ctx, std::string callHistoryBaseUrl,
                                       std::string loginUsername)
    : ctx_(ctx),
      CallHistory_BaseURL(std::move(callHistoryBaseUrl)),
      Login_Username(std::move(loginUsername)) {}

void TThreadCallHistory::Execute() {
  // A setting of the wrong type throws ConfigurationError here and ends the
  // run before any request.
  const int32_t interval = ctx_.config.CallHistoryInterval();
  const std::string loginBaseUrl = ctx_.config.CallHistoryLoginBaseURL();
  const std::string loginResource = ctx_.config.CallHistoryLoginResource();
  PeriodicUpload upload;
  upload.stream = PostStream::History;
  upload.baseUrl = CallHistory_BaseURL;
  upload.resource = ctx_.config.CallHistoryResource();
  const int32_t count = ctx_.config.CallHistoryCount();
  // Below 1: a single post.
  if (interval >= 1) upload.intervalMs = int64_t{interval} * 1000;

  if (!loginBaseUrl.empty()) {
    Login_Password = ctx_.config.CallHistoryPassword();
    const std::string method = ctx_.config.CallHistoryLoginMethod();
    // No diagnostic line for the attempts.
    upload.login =
        LoginSettings{loginBaseUrl, loginResource, method, Login_Username, Login_Password};
  }

  // The uploader is started from inside the device-connect handler, before
  // the monitor publishes that event. An empty text only means nothing has
  // been published yet in this service run: wait for the first publication
  // instead of ending, which would leave the history unposted until the
  // next device connect.
  upload.beforeFirstPost = [this] {
    while (ctx_.state.CallHistoryText.snapshot()->empty()) {
      if (!waitUnlessStopped(ctx_, terminateSignal(), kFirstPublicationPollMs)) return false;
    }
    return true;
  };
  upload.nextBody = [this, count]() -> std::optional<std::string> {
    json::Value copy;
    try {
      copy = json::parse(*ctx_.state.CallHistoryText.snapshot());
    } catch (const json::ParseError&) {
      return std::nullopt;  // nothing published yet, or the monitor's error text
    }
    if (!copy.isObject()) return std::nullopt;
    cutHistoryCopy(copy.asObject(), count);
    return json::write(copy);
  };
  // A transport error ends the uploader; an answer of any status does not.
  upload.failedPost = FailedPost::Ends;
  runPeriodicUpload(upload, ctx_, terminateSignal());
}

}  // namespace callerid
