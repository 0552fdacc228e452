#include "uploaders/TThreadEvent.h"

#include <algorithm>

#include "platform/Text.h"
#include "uploaders/RequestProfile.h"

namespace callerid {

namespace {
// The configuration already delivers 1..60 (5 when unset); applied again so
// a sender handed any other value still has a bounded life.
int64_t eventTimeoutMs(int32_t seconds) {
  if (seconds < 1) seconds = 5;
  return int64_t{std::min(seconds, 60)} * 1000;
}
}  // namespace

TThreadEvent::TThreadEvent(UploaderContext ctx, std::string record, EventSinkSettings sink)
    : ctx_(ctx), record_(std::move(record)), sink_(std::move(sink)) {}

void TThreadEvent::Execute() {
  if (platform::trimControlAndBlank(sink_.CallLogBaseURL).empty()) return;

  // No credentials: the call log gets no Authorization line.
  UploadRequest request = postRequest(sink_.CallLogBaseURL, sink_.CallLogResource);
  request.connectTimeoutMs = request.readTimeoutMs = eventTimeoutMs(sink_.CallLogTimeout);
  request.body = std::move(record_);

  // Any status and any transport error end the sender alike.
  sendCountedRequest(request, ctx_, PostStream::Event);
}

}  // namespace callerid
