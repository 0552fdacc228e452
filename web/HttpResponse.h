#pragma once
// The answer to one request and its bytes on the wire.

#include <chrono>
#include <string>
#include <string_view>

#include "web/HttpText.h"

namespace callerid {

class HttpResponse {
 public:
  static constexpr std::string_view kDefaultContentType = "text/html; charset=utf-8";
  static constexpr std::string_view kServerName = "CallerID_Service";

  int status = 200;
  // Empty: the standard phrase of `status`.
  std::string reason;
  // Empty: kDefaultContentType when there is a body.
  std::string contentType;
  std::string body;

  // Custom headers, sent before the standard ones in the order first set.
  // Setting a name again (case ignored) replaces its value in place.
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  const std::string* header(std::string_view name) const;
  const NameValueList& headers() const { return headers_; }

  // The full answer: status line, custom headers, Content-Type,
  // Content-Length, "Connection: close", Date, Server, then the body
  // (left out when `headOnly`, for HEAD; the length stays that of the body
  // a GET would get). A response with an empty body and a status other than
  // 200 gets the generated "<HTML><BODY><B>code reason</B></BODY></HTML>".
  // Control characters in the reason phrase become blanks, so no text that
  // reached it from a request can start a header line of its own.
  std::string serialize(std::string_view date, bool headOnly) const;

  // The reason phrase as it goes on the status line.
  std::string reasonPhrase() const;

 private:
  NameValueList headers_;
};

// Standard reason phrase of a status code ("Unknown" for codes not used here).
std::string_view standardReason(int status);

// IMF-fixdate, for example "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

// The page for an error raised inside the dispatch and not handled by the
// REST layer. The message and path are HTML-escaped.
std::string internalErrorPage(std::string_view message, std::string_view path);

}  // namespace callerid
