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
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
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
  request.headers = {{"Accept", "application/json"}, {"X-One", "1"}, {"User-Agent", "Agent/2"},
                     {"Content-Type", "application/json"}, {"X-Empty", ""}};
  const HttpResult result = systemHttpClient().send(request);
  ASSERT_TRUE(result.answered()) << result.error().message;
  ASSERT_EQ(server.count(), 1u);
  const RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.requestLine, "POST /a/b?x=1 HTTP/1.1");
  // Host first, ours in order, then the body's length; no Expect even for a
  // body above libcurl's 100-continue threshold.
  EXPECT_EQ(got.headerNames(), (std::vector<std::string>{"Host", "Accept", "X-One", "User-Agent",
                                                         "Content-Type", "X-Empty", "Content-Length"}));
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
    server.setReply(ServerReply::with(status, "oops " + std::to_string(status), "text/plain; charset=utf-8"));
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
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(RecordingHttpServer::closedPort()) + "/x",
       HttpErrorKind::Connect},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", HttpErrorKind::Tls},
      {"no scheme", "127.0.0.1/x", HttpErrorKind::InvalidUrl},
      {"other scheme", "file:///etc/hostname", HttpErrorKind::InvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult result = systemHttpClient().send(post(c.url, "x"));
    ASSERT_FALSE(result.answered());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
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

TEST(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  RecordingHttpServer server;
  server.setReply(ServerReply::hanging());
  HttpRequest request = post(server.baseUrl(), "x");
  request.connectTimeoutMs = 200;
  request.readTimeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  const HttpResult result = systemHttpClient().send(request);
  const int64_t took = elapsedMs(start);
  ASSERT_FALSE(result.answered());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout) << result.error().message;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 1500);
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
  server.setHandler([](const RecordedRequest& r, size_t) { return ServerReply::with(200, "echo:" + r.body); });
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
