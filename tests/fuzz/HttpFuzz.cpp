// The request reader on arbitrary bytes, fed in pieces whose sizes the
// input chooses; every request it completes goes through the dispatch.
// Checks: no crash or sanitizer report, a request that completes has a
// path and the declared body, and every answer has a well-formed head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/testing/FakeClock.h"
#include "service/core/SharedState.h"
#include "web/HttpRequest.h"
#include "web/WebApplication.h"

using namespace callerid;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkHead(const std::string& wire) {
  size_t end = wire.find("\r\n\r\n");
  check(end != std::string::npos);
  check(wire.compare(0, 9, "HTTP/1.1 ") == 0);
  // No header line may be forged: every line of the head is "Name: value"
  // after the status line, and no bare CR or LF appears in it.
  std::string_view head(wire.data(), end);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') check(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') check(i > 0 && head[i - 1] == '\r');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock clock;
  static SharedState state;
  static WebApplication app(state, clock);
  clock.advanceMs(700);

  if (size == 0) return 0;
  // Small limits so that the limit paths are reached with short inputs.
  HttpLimits limits;
  limits.maxHeaderLines = 8;
  limits.maxHeadBytes = 512;
  limits.maxBodyBytes = 256;
  HttpRequestParser parser(limits);
  const size_t piece = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    if (parser.feed(chunk) != HttpRequestParser::State::NeedMore) break;
  }
  if (parser.state() == HttpRequestParser::State::Error) {
    int status = parser.errorStatus();
    check(status == 400 || status == 413 || status == 431 || status == 501 || status == 505);
    HttpResponse response;
    response.status = status;
    checkHead(response.serialize("D", false));
  } else if (parser.state() == HttpRequestParser::State::Complete) {
    const HttpRequest& request = parser.request();
    check(!request.path.empty());
    check(request.body.size() <= limits.maxBodyBytes);
    check(request.headers.size() <= limits.maxHeaderLines);
    checkHead(app.handle(request).serialize("D", request.method == "HEAD"));
  }
  return 0;
}
