// The platform HTTP client against a recording server on 127.0.0.1.

#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/RecordingHttpServer.h"

namespace callerid::platform {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ServerReply;

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

HttpRequest post(const std::string& url, std::string body) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = url;
  r.body = std::move(body);
  r.connectTimeoutMs = 2000;
  r.readTimeoutMs = 2000;
  return r;
}

TEST(HttpClientTest, SendsHeaderLinesAsGivenAndInventsNone) {
  RecordingHttpServer server;
  HttpRequest request = post(server.baseUrl() + "/a/b?x=1", std::string(3000, 'x'));
  request.headers = {{"Accept", "application/json"},
                     {"X-One", "1"},
                     {"User-Agent", "Agent/2"},
                     {"Content-Type", "application/json"},
                     {"X-Empty", ""}};
  const HttpResult result = systemHttpClient().send(request);
  ASSERT_TRUE(result.answered()) << result.error().message;
  ASSERT_EQ(server.count(), 1u);
  const RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.requestLine, "POST /a/b?x=1 HTTP/1.1");
  // Host first, ours in order, then the body's length; no Expect even for a
  // body above libcurl's 100-continue threshold.
  EXPECT_EQ(got.headerNames(),
            (std::vector<std::string>{"Host", "Accept", "X-One", "User-Agent", "Content-Type",
                                      "X-Empty", "Content-Length"}));
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("Content-Length"), "3000");
  EXPECT_EQ(got.body, std::string(3000, 'x'));
}

TEST(HttpClientTest, DefaultUserAgentAndNoAcceptOrContentTypeWhenUnset) {
  RecordingHttpServer server;
  ASSERT_TRUE(systemHttpClient().send(post(server.baseUrl(), "{}")).answered());
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.header("User-Agent"), kDefaultUserAgent);
  EXPECT_FALSE(got.hasHeader("Accept"));
  EXPECT_FALSE(got.hasHeader("Content-Type"));
  EXPECT_EQ(got.target, "/");
}

TEST(HttpClientTest, GetCarriesItsBody) {
  RecordingHttpServer server;
  HttpRequest request = post(server.baseUrl() + "/login", "{\"k\":1}");
  request.method = HttpMethod::Get;
  ASSERT_TRUE(systemHttpClient().send(request).answered());
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.body, "{\"k\":1}");
  EXPECT_EQ(got.header("Content-Length"), "7");
}

TEST(HttpClientTest, ErrorStatusesAreAnswers) {
  RecordingHttpServer server;
  for (int status : {401, 404, 500, 503}) {
    SCOPED_TRACE(status);
    server.setReply(
        ServerReply::with(status, "oops " + std::to_string(status), "text/plain; charset=utf-8"));
    const HttpResult result = systemHttpClient().send(post(server.baseUrl(), ""));
    ASSERT_TRUE(result.answered()) << result.error().message;
    EXPECT_EQ(result.answer().status, status);
    EXPECT_EQ(result.answer().body, "oops " + std::to_string(status));
    EXPECT_EQ(result.answer().contentType, "text/plain; charset=utf-8");
  }
}

TEST(HttpClientTest, FollowsRedirects) {
  RecordingHttpServer server;
  const std::string target = server.baseUrl() + "/target";
  server.setHandler([&](const RecordedRequest& r, size_t) {
    if (r.target == "/target") return ServerReply::with(200, "arrived");
    return ServerReply::with(r.method == "GET" ? 302 : 307).header("Location", target);
  });
  HttpRequest get = post(server.baseUrl() + "/old", "");
  get.method = HttpMethod::Get;
  const HttpResult viaGet = systemHttpClient().send(get);
  ASSERT_TRUE(viaGet.answered());
  EXPECT_EQ(viaGet.answer().body, "arrived");

  const HttpResult viaPost = systemHttpClient().send(post(server.baseUrl() + "/old", "payload"));
  ASSERT_TRUE(viaPost.answered());
  EXPECT_EQ(viaPost.answer().status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // A 307 keeps the method and the body.
  EXPECT_EQ(requests[3].requestLine, "POST /target HTTP/1.1");
  EXPECT_EQ(requests[3].body, "payload");
}

TEST(HttpClientTest, TransportFailuresAreErrorsOfTheirKind) {
  RecordingHttpServer server;
  struct Case {
    const char* name;
    std::string url;
    HttpErrorKind kind;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(RecordingHttpServer::closedPort()) + "/x",
       HttpErrorKind::Connect},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", HttpErrorKind::Tls},
      {"no scheme", "127.0.0.1/x", HttpErrorKind::InvalidUrl},
      {"other scheme", "file:///etc/hostname", HttpErrorKind::InvalidUrl},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = systemHttpClient().send(post(c.url, "x"));
    ASSERT_FALSE(result.answered());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
    // At once, not after a time-out (both are 2000 ms).
    EXPECT_LT(elapsedMs(start), 1000);
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST(HttpClientTest, HeaderLineBreaksAreRefusedBeforeSending) {
  RecordingHttpServer server;
  HttpRequest request = post(server.baseUrl(), "x");
  request.headers = {{"X-Bad", "a\r\nInjected: yes"}};
  const HttpResult result = systemHttpClient().send(request);
  ASSERT_FALSE(result.answered());
  EXPECT_EQ(server.count(), 0u);
}

// The read time-out used by the time-out tests, and the connect time-out
// too: a request that got the sum of both would show up as 2 * kReadMs.
constexpr int64_t kReadMs = 400;

HttpRequest withTimeOuts(HttpRequest request) {
  request.connectTimeoutMs = kReadMs;
  request.readTimeoutMs = kReadMs;
  return request;
}

// The answer the pacing tests slow down, and where its body starts.
const ServerReply kPacedAnswer = ServerReply::with(200, "abcdefgh");
const size_t kPacedBodyAt = kPacedAnswer.wireText().size() - kPacedAnswer.body.size();

// Answers the first `redirects` requests with a redirect to the next hop,
// each after `hopMs`, and the request after them with `last`.
RecordingHttpServer::Handler redirectChain(const RecordingHttpServer& server, size_t redirects,
                                           int64_t hopMs, ServerReply last) {
  const std::string base = server.baseUrl();
  return [=](const RecordedRequest&, size_t index) {
    if (index >= redirects) return last;
    return ServerReply::with(302)
        .header("Location", base + "/hop" + std::to_string(index + 1))
        .after(hopMs);
  };
}

// A peer that stops sending is given up kReadMs after the last byte that
// moved: not sooner, and not connect + read time-out after the start.
TEST(HttpClientTest, StalledPeerTimesOutAReadTimeOutAfterItsLastByte) {
  struct Case {
    const char* name;
    ServerReply reply;
    size_t redirects;    // hops answered by a redirect first, kReadMs * 3/4 each
    int64_t lastByteMs;  // when the last byte arrives, from the start
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"accepts and never answers", ServerReply::hanging(), 0, 0},
      {"sends the head, then stalls", ServerReply(kPacedAnswer).stallAt(kPacedBodyAt), 0, 0},
      {"trickles three body bytes, then stalls",
       ServerReply(kPacedAnswer).trickle(kPacedBodyAt, kPacedBodyAt + 3, kReadMs / 2).stallAt(kPacedBodyAt + 3), 0,
       kReadMs * 3 / 2},
      {"redirects, then never answers", ServerReply::hanging(), 1, kReadMs * 3 / 4},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHttpServer server;
    server.setHandler(redirectChain(server, c.redirects, kReadMs * 3 / 4, c.reply));
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = systemHttpClient().send(withTimeOuts(post(server.baseUrl(), "x")));
    const int64_t took = elapsedMs(start);
    ASSERT_FALSE(result.answered());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout) << result.error().message;
    EXPECT_GE(took, c.lastByteMs + kReadMs * 8 / 10);
    EXPECT_LT(took, c.lastByteMs + kReadMs * 16 / 10);
  }
}

// A peer that keeps moving bytes is never given up, however long the whole
// exchange takes; each redirect hop gets the time-outs afresh.
TEST(HttpClientTest, PeerThatKeepsSendingIsNeverGivenUp) {
  struct Case {
    const char* name;
    ServerReply reply;
    size_t redirects;  // hops answered by a redirect first, kReadMs / 2 each
    int64_t lastsMs;   // how long the exchange lasts at least
  };
  const std::string answerText = kPacedAnswer.wireText();
  ServerReply slowHeader = ServerReply(kPacedAnswer).header("X-Slow", "01234567");
  const size_t slowAt = slowHeader.wireText().find("01234567");
  // clang-format off
  const std::vector<Case> cases = {
      {"body, a byte every half read time-out",
       ServerReply(kPacedAnswer).trickle(kPacedBodyAt, answerText.size(), kReadMs / 2), 0, kReadMs * 4},
      {"a header line, a byte every half read time-out", slowHeader.trickle(slowAt, slowAt + 8, kReadMs / 2), 0,
       kReadMs * 4},
      {"four redirects, each hop answered after half a read time-out", ServerReply(kPacedAnswer).after(kReadMs / 2),
       4, kReadMs * 5 / 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHttpServer server;
    server.setHandler(redirectChain(server, c.redirects, kReadMs / 2, c.reply));
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = systemHttpClient().send(withTimeOuts(post(server.baseUrl(), "x")));
    const int64_t took = elapsedMs(start);
    ASSERT_TRUE(result.answered()) << result.error().message;
    EXPECT_EQ(result.answer().status, 200);
    EXPECT_EQ(result.answer().body, "abcdefgh");
    EXPECT_EQ(server.count(), c.redirects + 1);
    // Shows that the peer really was that slow.
    EXPECT_GE(took, c.lastsMs * 9 / 10);
  }
}

// Sending counts as moving too: a large body to a peer that stops reading
// is given up a read time-out after the last byte it took, and one to a
// peer that reads slowly but steadily is not, even though nothing comes
// back while it reads.
TEST(HttpClientTest, SendingTheBodyTimesOutOnlyWhenThePeerStopsTakingIt) {
  struct Case {
    const char* name;
    RecordingHttpServer::ReadPace pace;
    size_t bodyBytes;
    bool answered;
  };
  // More than the sender's socket buffer takes (4 MiB at most by default),
  // so the sender feels the peer stop.
  constexpr size_t kStuckBody = 8u << 20;
  constexpr size_t kChunk = 128u << 10;
  const std::vector<Case> cases = {
      {"stops reading after the head", {.limitBytes = 4096}, kStuckBody, false},
      {"reads slowly to the end",
       {.chunkBytes = kChunk, .everyMs = kReadMs / 2},
       10 * kChunk,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHttpServer server;
    server.setReadPace(c.pace);
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = systemHttpClient().send(
        withTimeOuts(post(server.baseUrl(), std::string(c.bodyBytes, 'b'))));
    const int64_t took = elapsedMs(start);
    if (!c.answered) {
      ASSERT_FALSE(result.answered());
      EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout) << result.error().message;
      EXPECT_GE(took, kReadMs * 8 / 10);
      EXPECT_LT(took, kReadMs * 16 / 10);
      continue;
    }
    ASSERT_TRUE(result.answered()) << result.error().message << " after " << took << " ms";
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), c.bodyBytes);
    EXPECT_GE(took, kReadMs * 2);  // shows that the reader really was slow
  }
}

TEST(HttpClientTest, KeepsAtMostTheCapOfALongAnswer) {
  RecordingHttpServer server;
  server.setReply(ServerReply::with(200, std::string(kMaxAnswerBytes + 300000, 'a')));
  const HttpResult result = systemHttpClient().send(post(server.baseUrl(), ""));
  ASSERT_TRUE(result.answered());
  EXPECT_EQ(result.answer().body.size(), kMaxAnswerBytes);
}

TEST(HttpClientTest, ConcurrentSendersEachGetTheirOwnExchange) {
  RecordingHttpServer server;
  server.setHandler(
      [](const RecordedRequest& r, size_t) { return ServerReply::with(200, "echo:" + r.body); });
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        const HttpResult result = systemHttpClient().send(post(server.baseUrl(), body));
        if (!result.answered() || result.answer().body != "echo:" + body) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_EQ(server.count(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace callerid::platform
