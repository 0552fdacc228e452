// The request reader on byte buffers: what it extracts, what it refuses
// with which status, its limits, and that feeding in pieces changes nothing.

#include <gtest/gtest.h>

#include <string>

#include "web/HttpRequest.h"

namespace callerid {
namespace {

using State = HttpRequestParser::State;
using namespace std::string_literals;

// Feeds the whole buffer in one call. The parser is returned by value, so the caller reads
// state(), request() and extraBytes() from the finished parser.
HttpRequestParser feedAll(std::string_view bytes, const HttpLimits& limits = {}) {
  HttpRequestParser parser(limits);
  parser.feed(bytes);
  return parser;
}

// Feeds one byte per call, so every boundary falls between two feeds: inside a header name,
// between CR and LF, inside the body. A parser that keeps its partial state correctly must end
// exactly as it does with feedAll.
HttpRequestParser feedBytewise(std::string_view bytes, const HttpLimits& limits = {}) {
  HttpRequestParser parser(limits);
  for (char c : bytes) parser.feed(std::string_view(&c, 1));
  return parser;
}

TEST(HttpRequestParserTest, ReadsRequestLineHeadersQueryAndForm) {
  // The target has an encoded path and a query with a plus sign, a bare name (flag), an empty pair
  // (&&) and an empty value (z=). Content-Length 13 matches the form body exactly, so no bytes are
  // left over.
  const std::string raw =
      "POST /a/b%20c?x=1&y=%41+B&flag&&z= HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "X-Spaced:   padded value \t\r\n"
      "Content-Length: 13\r\n"
      "\r\n"
      "f=1&g=h%2Fi+j";
  // Each pass builds a fresh parser, so both runs parse the same bytes and differ only in how the
  // feeds are split.
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "fed byte by byte" : "fed at once");
    HttpRequestParser p = bytewise ? feedBytewise(raw) : feedAll(raw);
    ASSERT_EQ(p.state(), State::Complete);
    const HttpRequest& r = p.request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/a/b%20c");  // the path stays encoded; the REST layer decodes segments
    EXPECT_EQ(r.query, "x=1&y=%41+B&flag&&z=");
    EXPECT_EQ(r.version, "HTTP/1.1");
    // Header lookup ignores case: stored as X-Spaced, it is found as x-spaced and as X-SPACED. The
    // value loses its leading blanks and its trailing space and tab.
    ASSERT_NE(r.header("x-spaced"), nullptr);
    EXPECT_EQ(*r.header("X-SPACED"), "padded value");
    EXPECT_EQ(r.body, "f=1&g=h%2Fi+j");
    // %41 decodes to A and + to a space. The empty pair between && gives no entry, while flag and
    // z= both give an empty value.
    EXPECT_EQ(r.queryParams, (NameValueList{{"x", "1"}, {"y", "A B"}, {"flag", ""}, {"z", ""}}));
    EXPECT_EQ(r.formFields, (NameValueList{{"f", "1"}, {"g", "h/i j"}}));
    // extraBytes counts the bytes after a complete request. It is zero here because the body ends
    // the buffer.
    EXPECT_EQ(p.extraBytes(), 0u);
  }
}

TEST(HttpRequestParserTest, TargetsAndLineEnds) {
  struct Case {
    const char* raw;
    const char* path;
    const char* query;
  };
  // The fragment is dropped, and the absolute form is cut down to path and query. An authority
  // with no path gives "/", the asterisk form is kept, LF-only line ends are accepted, and empty
  // lines before the request line are skipped.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "/", ""},
      {"GET /x?q=1#frag HTTP/1.0\r\n\r\n", "/x", "q=1"},
      {"GET http://host:1/Dravolin/x?s=1 HTTP/1.1\r\n\r\n", "/Dravolin/x", "s=1"},
      {"GET http://host:1 HTTP/1.1\r\n\r\n", "/", ""},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "*", ""},
      {"GET /lf-only HTTP/1.1\nHost: x\n\n", "/lf-only", ""},
      {"\r\n\r\nGET /after-blank-lines HTTP/1.1\r\n\r\n", "/after-blank-lines", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    HttpRequestParser p = feedAll(c.raw);
    ASSERT_EQ(p.state(), State::Complete);
    EXPECT_EQ(p.request().path, c.path);
    EXPECT_EQ(p.request().query, c.query);
  }
}

TEST(HttpRequestParserTest, RefusesMalformedRequests) {
  struct Case {
    std::string raw;
    // The code errorStatus() must report: 505 for an unknown HTTP version, 501 for chunked
    // transfer coding, 400 for the rest, including two different Content-Length values.
    int status;
  };
  // clang-format off
  const Case cases[] = {
      {"GET /\r\n\r\n", 400},                                  // no version
      {"GET  / HTTP/1.1\r\n\r\n", 400},                         // two blanks
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},                          // not a token
      {"GET relative HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTX/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400},  // control byte in a value
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},                 // bare CR in a value
      {std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), 400},          // control byte in the target
      {"POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    HttpRequestParser p = feedAll(c.raw);
    EXPECT_EQ(p.state(), State::Error);
    EXPECT_EQ(p.errorStatus(), c.status);
  }
}

TEST(HttpRequestParserTest, HeadLimitsGive431AndBodyLimitGives413) {
  HttpLimits limits;  // the production numbers
  // Each header name is distinct (X-0, X-1, ...), so only the count can trip the limit. The test
  // expects 1024 to pass and 1025 to give 431.
  auto withHeaders = [](size_t count) {
    std::string raw = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < count; ++i) raw += "X-" + std::to_string(i) + ": v\r\n";
    return raw + "\r\n";
  };
  EXPECT_EQ(feedAll(withHeaders(1024), limits).state(), State::Complete);
  HttpRequestParser tooMany = feedAll(withHeaders(1025), limits);
  EXPECT_EQ(tooMany.state(), State::Error);
  EXPECT_EQ(tooMany.errorStatus(), 431);

  // Exactly 64 KiB of head is accepted, one byte more is not, and an
  // endless line is refused as soon as it passes the limit.
  std::string head = "GET / HTTP/1.1\r\nX: ";
  const std::string tail = "\r\n\r\n";
  // The filler is sized so the whole request, final blank line included, is exactly maxHeadBytes.
  // With 64 KiB, a head part of 19 bytes and a tail of 4, that is 65513 'a's.
  std::string fits =
      head + std::string(limits.maxHeadBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), limits.maxHeadBytes);
  EXPECT_EQ(feedAll(fits, limits).state(), State::Complete);
  std::string over =
      head + std::string(limits.maxHeadBytes - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_EQ(feedAll(over, limits).errorStatus(), 431);
  // No line end ever comes, so the parser must fail once the buffered bytes pass the limit instead
  // of waiting for a terminator. This input is already 19 bytes over.
  HttpRequestParser endless = feedAll(head + std::string(limits.maxHeadBytes, 'a'), limits);
  EXPECT_EQ(endless.state(), State::Error);
  EXPECT_EQ(endless.errorStatus(), 431);

  auto withBody = [](size_t length) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The declared length is judged before any body byte is read.
  HttpRequestParser big = feedAll(withBody(limits.maxBodyBytes + 1), limits);
  EXPECT_EQ(big.state(), State::Error);
  EXPECT_EQ(big.errorStatus(), 413);
  // A declared length too large for 64 bits still reports 413, not 400, so the oversize check does
  // not depend on the number fitting.
  EXPECT_EQ(feedAll("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", limits)
                .errorStatus(),
            413);
  // The declared length and the actual body are both exactly maxBodyBytes, which is accepted.
  HttpRequestParser atLimit =
      feedAll(withBody(limits.maxBodyBytes) + std::string(limits.maxBodyBytes, 'b'), limits);
  ASSERT_EQ(atLimit.state(), State::Complete);
  EXPECT_EQ(atLimit.request().body.size(), limits.maxBodyBytes);
  // Leading zeros are not a longer number.
  EXPECT_EQ(feedAll("POST / HTTP/1.1\r\nContent-Length: 0000000000000000000003\r\n\r\nabc", limits)
                .state(),
            State::Complete);
}

TEST(HttpRequestParserTest, WaitsForTheWholeBodyAndCountsWhatFollows) {
  HttpRequestParser p{HttpLimits{}};
  // Expect: 100-continue makes wantsContinue() true while body bytes are still missing.
  EXPECT_EQ(p.feed("POST /x HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"),
            State::NeedMore);
  EXPECT_TRUE(p.wantsContinue());
  EXPECT_EQ(p.feed("ab"), State::NeedMore);
  const std::string second = "GET /second HTTP/1.1\r\n\r\n";
  // The last three body bytes arrive together with a whole second request. The parser stops after
  // 5 body bytes and counts the 24 bytes of the second request as extra.
  EXPECT_EQ(p.feed("cde" + second), State::Complete);
  EXPECT_FALSE(p.wantsContinue());
  EXPECT_EQ(p.request().body, "abcde");
  EXPECT_EQ(p.extraBytes(), second.size());  // a second request is never read as one
  // Feeding after Complete keeps the state and only grows extraBytes, from 24 to 28.
  EXPECT_EQ(p.feed("more"), State::Complete);
  EXPECT_EQ(p.extraBytes(), second.size() + 4);
}

}  // namespace
}  // namespace callerid
