// The REST dispatch on arbitrary methods, paths, queries and session
// headers, built directly (not through the request reader, so bytes the
// reader refuses reach the dispatch too). Checks: no crash or sanitizer
// report, every JSON answer parses, no reason phrase or header breaks the
// head, and the answer never reflects unescaped markup into HTML.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/Json.h"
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

// Splits at the next 0xFF byte.
std::string_view take(std::string_view& input) {
  size_t cut = input.find('\xff');
  std::string_view field = input.substr(0, cut);
  input = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock clock;
  static SharedState state;
  static WebApplication app(state, clock);
  static bool initialised = false;
  if (!initialised) {
    state.StatusText.set("{\"Line1\":{\"Status\":\"Ring\",\"Number\":\"5<b>\\/\"}}");
    state.LocalAddress.set("127.0.0.5");
    state.ServerPort.store(13647);
    initialised = true;
  }
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Time always moves on, so sessions end and are swept as in service.
  clock.advanceMs(20 + (input.empty() ? 0 : static_cast<unsigned char>(input.front()) * 20));

  HttpRequest request;
  request.method = std::string(take(input));
  request.path = "/" + std::string(take(input));
  request.query = std::string(take(input));
  request.queryParams = parseUrlEncoded(request.query);
  std::string_view pragma = take(input);
  if (!pragma.empty()) request.headers.emplace_back("Pragma", std::string(pragma));
  std::string_view authorization = take(input);
  if (!authorization.empty())
    request.headers.emplace_back("Authorization", std::string(authorization));

  HttpResponse response = app.handle(request);
  check(response.status >= 200 && response.status <= 599);
  std::string reason = response.reasonPhrase();
  check(reason.find_first_of("\r\n") == std::string::npos);
  for (const auto& [name, value] : response.headers())
    check(value.find_first_of("\r\n") == std::string::npos);
  if (response.contentType == "application/json") {
    json::Value body = json::parse(response.body);  // throws (and so fails) on bad JSON
    check(body.isObject());
  }
  const std::string wire = response.serialize("D", false);
  // Markup from the request never reaches an HTML answer unescaped (the
  // page itself, status 200, has a script of its own; JSON answers are not
  // HTML).
  const bool html = (response.body.empty() && response.status != 200) ||
                    response.contentType.empty() ||
                    response.contentType == HttpResponse::kDefaultContentType;
  if (html && response.status != 200)
    check(wire.find("<script", wire.find("\r\n\r\n")) == std::string::npos);
  return 0;
}
