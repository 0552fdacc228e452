#include "uploaders/TThreadEvent.h"

#include <algorithm>

#include "platform/Text.h"
#include "uploaders/EventSigning.h"
#include "uploaders/RequestProfile.h"

namespace callerid {

int64_t eventPostTimeoutMs(int32_t seconds) {
  if (seconds < 1) seconds = 5;
  return int64_t{std::min(seconds, 60)} * 1000;
}

TThreadEvent::TThreadEvent(UploaderContext ctx, std::string record, EventSinkSettings sink)
    : ctx_(ctx), record_(std::move(record)), sink_(std::move(sink)) {}

void TThreadEvent::Execute() {
  if (platform::trimControlAndBlank(sink_.CallLogBaseURL).empty()) return;

  // No credentials: the call log gets no Authorization line.
  UploadRequest request = postRequest(sink_.CallLogBaseURL, sink_.CallLogResource);
  request.connectTimeoutMs = request.readTimeoutMs = eventPostTimeoutMs(sink_.CallLogTimeout);
  request.body = std::move(record_);
  request.extraHeaders =
      signatureHeaders(sink_.CallLogSigningKey, ctx_.clock.unixSeconds(), request.body);

  // Any status and any transport error end the sender alike.
  sendRequest(request, ctx_.http);
}

}  // namespace callerid
