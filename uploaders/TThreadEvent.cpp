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

  RestClient client;  // no authenticator: the call log gets no Authorization
  client.BaseURL = sink_.CallLogBaseURL;
  client.UserAgent = kPostUserAgent;
  RestResponse response;
  RestRequest request;
  request.Client = &client;
  request.Response = &response;
  request.Method = platform::HttpMethod::Post;
  request.Resource = sink_.CallLogResource;
  request.ConnectTimeoutMs = request.ReadTimeoutMs = eventTimeoutMs(sink_.CallLogTimeout);
  request.Body = std::move(record_);

  // Any status and any transport error end the sender alike.
  execute(request, ctx_.http);
}

}  // namespace callerid
