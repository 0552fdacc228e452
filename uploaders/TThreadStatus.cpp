#include "uploaders/TThreadStatus.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "uploaders/PeriodicUpload.h"

namespace callerid {

TThreadStatus::TThreadStatus(UploaderContext ctx, std::string statusBaseUrl,
                             std::string loginUsername)
    : ctx_(ctx),
      Status_BaseURL(std::move(statusBaseUrl)),
      Login_Username(std::move(loginUsername)) {}

void TThreadStatus::Execute() {
  // A setting of the wrong type throws ConfigurationError here and ends the
  // run before any request.
  const int32_t interval = ctx_.config.StatusInterval();
  const std::string loginBaseUrl = ctx_.config.StatusLoginBaseURL();
  const std::string loginResource = ctx_.config.StatusLoginResource();
  PeriodicUpload upload;
  upload.stream = PostStream::Status;
  upload.baseUrl = Status_BaseURL;
  upload.resource = ctx_.config.StatusResource();
  upload.intervalMs = int64_t{std::max(interval, 1)} * 1000;

  if (!loginBaseUrl.empty()) {
    Login_Password = ctx_.config.StatusLoginPassword();
    const std::string method = ctx_.config.StatusLoginMethod();
    upload.login =
        LoginSettings{loginBaseUrl, loginResource, method, Login_Username, Login_Password};
    upload.onLoginAnswer = [this](const UploadAnswer& answer) {
      // The log keeps a multi-line answer on this one line.
      if (ctx_.log.enabled())
        ctx_.log.write("Service StatusLogin Status = " + answer.content + " Line 1724 : ");
    };
  }

  // Posted as published, also when it is not JSON ("initializing.").
  upload.nextBody = [this] { return std::optional<std::string>(ctx_.state.StatusText.get()); };
  // No answer and no transport error ends the reporter.
  upload.failedPost = FailedPost::Ignored;
  runPeriodicUpload(upload, ctx_, terminateSignal());
}

}  // namespace callerid
