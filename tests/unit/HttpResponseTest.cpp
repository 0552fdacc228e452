// The answer writer: order of the lines, the generated body, HEAD, and the
// Date header.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/HttpResponse.h"

namespace callerid {
namespace {

using namespace std::string_literals;

// Custom headers come first, in the order they were set. Then come the writer's own Content-Type,
// Content-Length, Connection, Date and Server. The first serialize argument is written as the Date
// value unchanged.
TEST(HttpResponseTest, WritesStatusCustomThenStandardHeadersThenBody) {
  HttpResponse r;
  r.setHeader("Access-Control-Allow-Origin", "*");
  r.setHeader("Pragma", "one");
  r.setHeader("pragma", "two");  // replaces, keeps its place
  r.contentType = "application/json";
  r.body = "{}";
  // The HEAD check below expects the same wire minus the two body bytes, so Content-Length still
  // says 2 with no body sent.
  EXPECT_EQ(r.serialize("DATE", false),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Pragma: two\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 2\r\n"
            "Connection: close\r\n"
            "Date: DATE\r\n"
            "Server: CallerID_Service\r\n"
            "\r\n"
            "{}");
  // HEAD: same head, same length, no body.
  EXPECT_EQ(r.serialize("DATE", true),
            r.serialize("DATE", false).substr(0, r.serialize("DATE", false).size() - 2));
}

// A status with an empty body gets a generated HTML page of the status and reason. An empty reason
// becomes the standard phrase, and a given reason is HTML-escaped.
TEST(HttpResponseTest, BodylessErrorGetsGeneratedPageAndDefaultType) {
  struct Case {
    int status;
    std::string reason, expectedBody;
  };
  // clang-format off
  const Case cases[] = {
      {404, "", "<HTML><BODY><B>404 Not Found</B></BODY></HTML>"},
      {500, "", "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>"},
      {409, "Bad <x> & \"y\"", "<HTML><BODY><B>409 Bad &lt;x&gt; &amp; &quot;y&quot;</B></BODY></HTML>"},
  };
  // clang-format on
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.reason = c.reason;
    r.contentType = "application/json";  // a generated page is HTML whatever was set
    std::string wire = r.serialize("D", false);
    EXPECT_NE(wire.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(c.expectedBody.size()) + "\r\n"),
              std::string::npos);
    // The generated page is the last part of the wire, right after the blank line.
    EXPECT_EQ(wire.substr(wire.size() - c.expectedBody.size()), c.expectedBody);
  }
  // A 200 without body stays empty; a body without type gets the default.
  HttpResponse empty;
  // A default response is 200 (the first test shows "200 OK" with no status set), and it gets no
  // generated page.
  EXPECT_NE(empty.serialize("D", false).find("Content-Length: 0\r\n"), std::string::npos);
  HttpResponse untyped;
  untyped.status = 501;
  untyped.body = "text";
  EXPECT_NE(untyped.serialize("D", false).find("Content-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);
}

TEST(HttpResponseTest, ReasonPhraseCannotBreakTheHead) {
  HttpResponse r;
  r.status = 409;
  r.reason = "a\r\nSet-Cookie: x\0y"s;
  std::string wire = r.serialize("D", false);
  // CR, LF and NUL in the reason each become a space, so the status line stays a single line:
  // "a\r\n" turns into "a" followed by two spaces.
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "HTTP/1.1 409 a  Set-Cookie: x y");
}

TEST(HttpResponseTest, DateIsImfFixdate) {
  using namespace std::chrono;
  EXPECT_EQ(httpDate(sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37}),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // Fractional seconds are dropped, not rounded: 999 ms after midnight still prints 00:00:00.
  EXPECT_EQ(httpDate(sys_days{year{2026} / 3 / 5} + milliseconds{999}),
            "Thu, 05 Mar 2026 00:00:00 GMT");
}

}  // namespace
}  // namespace callerid
