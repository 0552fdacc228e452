// The uploaders through the real HTTP stack against a recording server on
// 127.0.0.1: the bytes on the wire, logins, refused and hanging services,
// and prompt stops on the real clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/RecordingHttpServer.h"
#include "tests/support/UploaderHarness.h"
#include "tests/support/WaitFor.h"
#include "uploaders/CallLogOutbox.h"
#include "uploaders/RequestProfile.h"
#include "uploaders/TThreadCallHistory.h"
#include "uploaders/TThreadEvent.h"
#include "uploaders/TThreadStatus.h"

namespace callerid {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ServerReply;

constexpr int64_t kEndWaitMs = 5000;

// Real milliseconds since `since` on the steady clock, truncated by duration_cast; the fake clock
// does not move it, so it measures true promptness.
int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The system client, counting its sends and calling a hook after each.
class CountingHttpClient : public platform::HttpClient {
 public:
  explicit CountingHttpClient(std::function<void(size_t)> after = nullptr)
      : after_(std::move(after)) {}
  // Forwards to the system client, then counts; a result with no HTTP answer, such as a refused
  // connect, also counts as an error.
  platform::HttpResult send(const platform::HttpRequest& request) override {
    platform::HttpResult result = platform::systemHttpClient().send(request);
    // n is the 1-based number of this send, so a hook can act on, say, the fourth send.
    const size_t n = ++count_;
    if (!result.answered()) ++errors_;
    if (after_) after_(n);
    return result;
  }
  size_t count() const { return count_; }
  size_t errors() const { return errors_; }

 private:
  std::function<void(size_t)> after_;
  // Atomic because the worker thread increments it while the test thread reads count() after the
  // worker has ended.
  std::atomic<size_t> count_{0};
  std::atomic<size_t> errors_{0};
};

class UploaderEndToEndTest : public ::testing::Test {
 protected:
  // The real HTTP stack with the fake clock, so waits take no real time.
  UploaderContext wireContext() { return h.context(platform::systemHttpClient(), h.clock); }

  testing::UploaderHarness h;
  RecordingHttpServer server;  // declared last: stopped before the harness goes
};

TEST_F(UploaderEndToEndTest, AnEventPostOnTheWire) {
  // Sent verbatim as the body, so its size is the Content-Length expected below.
  const std::string record =
      "{\"Code\":6,\"Status\":\"Ring\",\"Line\":2,\"ID\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\","
      "\"Number\":\"0612345678\",\"Date\":\"05\\/03\\/"
      "2026\",\"Time\":\"10:00:00\",\"Type\":\"In\"}";
  // The base URL ends in a slash and the resource begins with one; the expected request line shows
  // that they are joined with a single slash.
  auto sender = std::make_shared<TThreadEvent>(
      wireContext(), record, EventSinkSettings{server.baseUrl() + "/callLog/", "/EVENTS/NEW", 5});
  ASSERT_TRUE(testing::startWorker(sender).waitForEnd(kEndWaitMs));
  ASSERT_EQ(server.count(), 1u);
  // Comparing the whole raw request checks the header order, each value and the absence of any
  // extra header at once.
  EXPECT_EQ(server.requests()[0].raw,
            "POST /callLog/EVENTS/NEW HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,\r\n"
                "Accept-Charset: utf-8, *;q=0.8\r\n"
                "User-Agent: DravolinPexar/1.0\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(record.size()) +
                "\r\n"
                "\r\n" +
                record);
}

TEST_F(UploaderEndToEndTest, ADurablePostRetriesAfterTheAnswersRetryAfterWithItsIdentity) {
  // The first request (i == 0) is refused with 503 and a Retry-After of 2 seconds; every later one
  // gets 204.
  server.setHandler([](const RecordedRequest&, size_t i) {
    return i == 0 ? ServerReply::with(503).header("Retry-After", "2") : ServerReply::with(204);
  });
  // A fixed GUID, so both attempts' Idempotency-Key can be compared against a known value.
  struct OneGuid : platform::GuidSource {
    std::string newGuid() override { return "0F8FAD5B-D9CB-469F-A165-70867728950E"; }
  } guids;
  h.enableLog();
  std::vector<WorkerThread::EndWatch> ends;
  const int64_t startMs = h.clock.monotonicMs();
  // The second hook starts each worker the outbox hands over and keeps its EndWatch, so the test
  // can wait for all of them after close().
  CallLogOutbox outbox(
      wireContext(), guids, [&] { return h.dir.file("CallLogOutbox.journal"); },
      CallLogOutbox::Hooks{nullptr, [&](std::shared_ptr<WorkerThread> worker) {
                             ends.push_back(testing::startWorker(worker));
                             return true;
                           }});
  EventSinkSettings sink{server.baseUrl(), "EVENTS", 5};
  sink.CallLogDelivery = 1;
  outbox.submit("{\"Code\" : \"9\"}", sink);
  // Depth reaches 0 only once the retried post has been answered 204; waitFor polls in real time.
  ASSERT_TRUE(testing::waitFor([&] { return outbox.stats()->depth == 0; }));
  // Closed before waiting on the ends, so that no worker is left waiting for more work.
  outbox.close();
  for (const auto& end : ends) ASSERT_TRUE(end.waitForEnd(kEndWaitMs));
  // Exactly two: the refused attempt and its retry; a third would mean a repost after the 204.
  ASSERT_EQ(server.count(), 2u);
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.header("Idempotency-Key"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    // Both attempts carry sequence 1: the retry resends the same record rather than numbering a
    // new one.
    EXPECT_EQ(r.header("X-CallerID-Sequence"), "1");
    EXPECT_EQ(r.headerNames(), (std::vector<std::string>{
                                   "Host", "Accept", "Accept-Charset", "User-Agent", "Content-Type",
                                   "Idempotency-Key", "X-CallerID-Sequence", "Content-Length"}));
  }
  // 2000 = the Retry-After of 2 s times 1000, spent on the fake clock, so the test takes no real
  // time.
  EXPECT_EQ(h.clock.monotonicMs() - startMs, 2000);  // the asked-for wait, on the clock
  const std::vector<std::string> lines = h.logLines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with check; the text after the final " : " is not compared.
  // The next attempt is 2 s later than the failure.
  EXPECT_EQ(
      lines[0].rfind("Service CallLog Delivery Failed record 1 "
                     "0F8FAD5B-D9CB-469F-A165-70867728950E: HTTP 503, next attempt 10:00:02 : ",
                     0),
      0u);
}

TEST_F(UploaderEndToEndTest, GetLoginThenStatusPostsWithTheSameCredentials) {
  // The login resource "login" and the status resource "status" appear on the wire as /LOGIN and
  // /STATUS.
  h.registry.setText("StatusLoginBaseURL", server.baseUrl());
  h.registry.setText("StatusLoginResource", "login");
  h.registry.setText("StatusLoginPassword", "Brindle7");
  h.registry.setText("StatusResource", "status");
  h.state.StatusText.set("{\"Service\":{\"Code\":1}}");
  server.setHandler([&](const RecordedRequest& r, size_t i) {
    // i == 2 is the third request (login, post, post); stopping there makes the reporter end after
    // it, so exactly three requests are recorded.
    if (i == 2) h.state.ServiceStopping = true;
    return r.method == "GET" ? ServerReply::with(200, "welcome") : ServerReply::with(200);
  });
  ASSERT_TRUE(testing::startWorker(
                  std::make_shared<TThreadStatus>(wireContext(), server.baseUrl(), "886539214"))
                  .waitForEnd(kEndWaitMs));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string credentials = "Basic ODg2NTM5MjE0OkJyaW5kbGU3";  // 886539214:Brindle7
  const RecordedRequest& login = requests[0];
  EXPECT_EQ(login.requestLine, "GET /LOGIN HTTP/1.1");
  // The GET login carries a body, kSampleLoginText, with a matching Content-Length.
  EXPECT_EQ(login.body, kSampleLoginText);
  EXPECT_EQ(login.header("Content-Length"), std::to_string(std::string(kSampleLoginText).size()));
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  EXPECT_EQ(login.header("User-Agent"), platform::kDefaultUserAgent);
  EXPECT_EQ(login.header("Authorization"), credentials);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].requestLine, "POST /STATUS HTTP/1.1");
    EXPECT_EQ(requests[i].body, "{\"Service\":{\"Code\":1}}");
    EXPECT_EQ(requests[i].header("User-Agent"), "DravolinPexar/1.0");
    EXPECT_EQ(requests[i].header("Authorization"), credentials);
  }
}

TEST_F(UploaderEndToEndTest, PostLoginThenHistoryPostWithThePresetCredentials) {
  // The trailing slash here and the leading slash of the resource still give the single-slash path
  // /auth/Login, and here the resource keeps its case.
  h.registry.setText("CallHistoryLoginBaseURL", server.baseUrl() + "/");
  h.registry.setText("CallHistoryLoginResource", "/auth/Login");
  h.registry.setText("CallHistoryPassword", "s3cret");
  // The method is given in lower case; the wire shows a POST login.
  h.registry.setText("CallHistoryLoginMethod", "post");
  h.registry.setText("CallHistoryResource", "history");
  // With this interval the history uploader ends after its one post, which leaves exactly two
  // requests.
  h.registry.setDword("CallHistoryInterval", 0);
  h.state.CallHistoryText.set("{\"A\":{\"Line\":1}}");
  ASSERT_TRUE(testing::startWorker(std::make_shared<TThreadCallHistory>(
                                       wireContext(), server.baseUrl(), "Zo\xC3\xAB"))
                  .waitForEnd(kEndWaitMs));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "POST /auth/Login HTTP/1.1");
  EXPECT_EQ(requests[0].body, "{\"username\":\"Zo\\u00EB\",\"password\":\"s3cret\"}");
  // Both requests carry this fixed Authorization, not one built from the username and password in
  // the login body.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic YWRtaW46cXVpcnQ=");
  EXPECT_EQ(requests[1].requestLine, "POST /history HTTP/1.1");
  EXPECT_EQ(requests[1].body, "{\"A\":{\"Line\":1}}");
  EXPECT_EQ(requests[1].header("Authorization"), "Basic YWRtaW46cXVpcnQ=");
}

TEST_F(UploaderEndToEndTest, AHangingCallLogNeverHoldsUpTheCaller) {
  // The server accepts and reads the request but does not answer until releaseHanging().
  server.setReply(ServerReply::hanging());
  const auto start = std::chrono::steady_clock::now();
  WorkerThread::EndWatch sender = testing::startWorker(std::make_shared<TThreadEvent>(
      wireContext(), "{}", EventSinkSettings{server.baseUrl(), "", 60}));
  // Starting the worker returns at once, even though its request will hang.
  EXPECT_LT(elapsedMs(start), 100);
  ASSERT_TRUE(server.waitForRequests(1, 2000));
  EXPECT_FALSE(sender.waitForEnd(50));  // still waiting for its answer
  server.releaseHanging();              // the service drops the connection
  EXPECT_TRUE(sender.waitForEnd(2000));
  EXPECT_EQ(server.count(), 1u);  // and the event is not posted again
}

TEST_F(UploaderEndToEndTest, ARefusedConnectionEndsTheHistoryUploaderButNotTheStatusReporter) {
  // A port with nothing listening, so every connect to it is refused.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(RecordingHttpServer::closedPort());
  // A nonzero interval, yet the refused connect ends the history uploader after a single send.
  h.registry.setDword("CallHistoryInterval", 5);
  h.state.CallHistoryText.set("{}");

  CountingHttpClient historyHttp;
  ASSERT_TRUE(testing::startWorker(std::make_shared<TThreadCallHistory>(
                                       h.context(historyHttp, h.clock), closed, "1"))
                  .waitForEnd(kEndWaitMs));
  EXPECT_EQ(historyHttp.count(), 1u);
  EXPECT_EQ(historyHttp.errors(), 1u);

  // The status reporter keeps retrying through refusals on the fake clock; stopping the service on
  // its fourth send ends it after exactly four.
  CountingHttpClient statusHttp([&](size_t n) {
    if (n == 4) h.state.ServiceStopping = true;
  });
  ASSERT_TRUE(testing::startWorker(
                  std::make_shared<TThreadStatus>(h.context(statusHttp, h.clock), closed, "1"))
                  .waitForEnd(kEndWaitMs));
  EXPECT_EQ(statusHttp.count(), 4u);  // it only ended because the service stopped
  EXPECT_EQ(statusHttp.errors(), 4u);
}

// Stops on the real clock: every wait must end within a poll interval or
// at once on terminate(), never after its 5 s or 30 s.
TEST_F(UploaderEndToEndTest, AStopEndsTheUploadersPromptly) {
  struct Case {
    const char* name;
    bool history;          // else the status reporter
    bool login;            // a login that is answered 401
    bool serviceStopping;  // the host sets ServiceStopping
    bool terminate;        // the host terminates the thread it references
  };
  const Case cases[] = {
      {"status reporter in the login wait, stopping + terminate", false, true, true, true},
      // an uploader from an earlier device connection: the host no longer references it
      {"status reporter in the login wait, stopping only", false, true, true, false},
      {"status reporter in its interval, terminate only", false, false, false, true},
      {"history uploader in the login wait, terminate only", true, true, false, true},
      {"history uploader in its interval, stopping only", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness and server for each case, so no state or recorded request carries over; the
    // fixture's own members stay unused.
    testing::UploaderHarness fresh;
    RecordingHttpServer service;
    // With a login, a 401 keeps the uploader in its login wait; without one, 200 sends it into its
    // interval wait.
    service.setReply(ServerReply::with(c.login ? 401 : 200, "no"));
    // The login base URLs are set only for the login cases; without them the uploaders post
    // straight away.
    if (c.login) {
      fresh.registry.setText("StatusLoginBaseURL", service.baseUrl());
      fresh.registry.setText("CallHistoryLoginBaseURL", service.baseUrl());
    }
    // Intervals of 30 s, far above the 1000 ms bound below, so only a prompt stop can pass.
    fresh.registry.setDword("StatusInterval", 30);
    fresh.registry.setDword("CallHistoryInterval", 30);
    fresh.state.CallHistoryText.set("{}");
    // The real clock here, unlike wireContext(), because this test measures real elapsed time.
    const UploaderContext ctx =
        fresh.context(platform::systemHttpClient(), platform::systemClock());
    std::shared_ptr<WorkerThread> worker;
    if (c.history)
      worker = std::make_shared<TThreadCallHistory>(ctx, service.baseUrl(), "1");
    else
      worker = std::make_shared<TThreadStatus>(ctx, service.baseUrl(), "1");
    // A weak_ptr lets the test terminate the worker only while it still exists, without keeping it
    // alive itself.
    std::weak_ptr<WorkerThread> reference = worker;
    WorkerThread::EndWatch end = testing::startWorker(std::move(worker));

    ASSERT_TRUE(service.waitForRequests(1, 2000));
    // One request recorded and no end after 50 ms means the worker is now in the wait being
    // tested.
    EXPECT_FALSE(end.waitForEnd(50));  // now inside its wait
    const auto stop = std::chrono::steady_clock::now();
    if (c.serviceStopping) fresh.state.ServiceStopping = true;
    if (c.terminate)
      if (auto w = reference.lock()) w->terminate();
    EXPECT_TRUE(end.waitForEnd(1000));
    EXPECT_LT(elapsedMs(stop), 1000);
    // Still one request: the stop ended the wait without a further attempt.
    EXPECT_EQ(service.count(), 1u);
  }
}

}  // namespace
}  // namespace callerid
