// The event sender: one POST of its record, bounded by its time-outs, never
// retried, ending alike on every outcome.

#include "tests/support/WaitFor.h"
#include "uploaders/TThreadEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tests/support/UploaderHarness.h"
#include "uploaders/RequestProfile.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;

// Real-time bound for a sender to end, used by every wait in this file.
constexpr int64_t kEndWaitMs = 5000;

class UploadEventSenderTest : public ::testing::Test {
 protected:
  // Runs one sender to its end; returns how often the host was notified.
  int runSender(std::string record, EventSinkSettings sink) {
    auto sender = std::make_shared<TThreadEvent>(h.context(), std::move(record), std::move(sink));
    auto notified = std::make_shared<std::atomic<int>>(0);
    sender->setOnTerminate([notified](WorkerThread&) { ++*notified; });
    EXPECT_TRUE(testing::startWorker(std::move(sender)).waitForEnd(kEndWaitMs));
    return notified->load();
  }

  testing::UploaderHarness h;
};

TEST_F(UploadEventSenderTest, PostsTheRecordOnceWithoutCredentials) {
  const std::string record = "{\"Code\":6,\"Status\":\"Ring\",\"Number\":\"0612\"}";
  // The base is trimmed, and the resource keeps its case. The single slash shows the two slashes
  // merging. The 7 s time-out becomes 7000 ms for both connect and read.
  EXPECT_EQ(runSender(record, {"  http://calllog.example/api/ ", "/EVENTS/NEW", 7}), 1);
  ASSERT_EQ(h.http.count(), 1u);
  const HttpRequest sent = h.http.requests()[0];
  EXPECT_EQ(sent.method, platform::HttpMethod::Post);
  EXPECT_EQ(sent.url, "http://calllog.example/api/EVENTS/NEW");
  EXPECT_EQ(sent.body, record);
  EXPECT_EQ(sent.connectTimeoutMs, 7000);
  EXPECT_EQ(sent.readTimeoutMs, 7000);
  // Exactly four headers in this order, with no credentials line.
  EXPECT_EQ(sent.headers,
            (std::vector<platform::HttpHeader>{{"Accept", kRestAccept},
                                               {"Accept-Charset", kRestAcceptCharset},
                                               {"User-Agent", "DravolinPexar/1.0"},
                                               {"Content-Type", "application/json"}}));
}

TEST_F(UploadEventSenderTest, ASigningKeyAddsTimestampAndSignatureAfterTheUsualLines) {
  const std::string record = "{\"Code\":6,\"Status\":\"Ring\"}";
  // The signing key is set after construction. Its two headers follow the four usual ones, making
  // six.
  EventSinkSettings sink{"http://h", "EVENTS", 5};
  sink.CallLogSigningKey = "Jefe";
  runSender(record, sink);
  ASSERT_EQ(h.http.count(), 1u);
  const std::vector<platform::HttpHeader> headers = h.http.requests()[0].headers;
  ASSERT_EQ(headers.size(), 6u);
  EXPECT_EQ(headers[3], (platform::HttpHeader{"Content-Type", "application/json"}));
  // The harness's fake clock: 2026-03-05 10:00:00 taken as UTC.
  EXPECT_EQ(headers[4], (platform::HttpHeader{"X-CallerID-Timestamp", "1772704800"}));
  // HMAC-SHA256("Jefe", "1772704800." + record), computed independently
  // (python3 -c 'import hmac,hashlib; print(hmac.new(b"Jefe", b"1772704800.{...}",
  // hashlib.sha256).hexdigest())').
  EXPECT_EQ(headers[5].name, "X-CallerID-Signature");
  // The digest is lowercase hex with a "sha256=" prefix.
  EXPECT_EQ(headers[5].value,
            "sha256=21388152fbb699e8b4d72e6b0df6cd25e8bc3b31366ea9d4b27c178c6bd8db62");
}

TEST_F(UploadEventSenderTest, BlankBaseUrlSendsNothingButStillNotifiesTheHost) {
  // Empty and whitespace-only bases both count as blank. No request goes out, but the terminate
  // hook still fires once per sender.
  for (const char* base : {"", "   ", "\t\r\n"}) {
    EXPECT_EQ(runSender("{}", {base, "X", 5}), 1);
  }
  EXPECT_EQ(h.http.count(), 0u);
}

TEST_F(UploadEventSenderTest, TimeOutsFollowCallLogTimeoutAndStayBounded) {
  struct Case {
    int32_t seconds;
    int64_t ms;
  };
  // The configuration delivers 1..60; a sender handed anything else still
  // keeps a bounded life.
  const Case cases[] = {{60, 60000}, {1, 1000}, {5, 5000}, {61, 60000}, {0, 5000}, {-3, 5000}};
  // Each sender runs to its end before the next, so requests arrive in case order and index i
  // matches cases[i].
  for (const Case& c : cases) runSender("{}", {"http://h", "", c.seconds});
  const auto sent = h.http.requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].seconds);
    EXPECT_EQ(sent[i].connectTimeoutMs, cases[i].ms);
    EXPECT_EQ(sent[i].readTimeoutMs, cases[i].ms);
  }
}

TEST_F(UploadEventSenderTest, EveryOutcomeEndsTheSenderAfterOneRequest) {
  const std::vector<HttpResult> outcomes = {
      HttpAnswer{200, "", ""}, HttpAnswer{404, "no", ""}, HttpAnswer{500, "down", ""},
      HttpError{HttpErrorKind::Connect, "refused"}, HttpError{HttpErrorKind::Timeout, "slow"}};
  for (size_t i = 0; i < outcomes.size(); ++i) {
    h.http.setHandler([&, i](const HttpRequest&, size_t) { return outcomes[i]; });
    EXPECT_EQ(runSender("{}", {"http://h", "", 5}), 1);
    // The request count grows by exactly one per sender, so no outcome, not even a timeout or a
    // 5xx, brings a second attempt.
    EXPECT_EQ(h.http.count(), i + 1);  // no retry
  }
}

// Each post is counted for the operations listener under the event stream,
// with its outcome and duration; nothing else about the post changes.
TEST_F(UploadEventSenderTest, EachPostIsCountedWithItsOutcomeAndDuration) {
  struct Case {
    HttpResult result;
    int64_t tookMs;
    PostOutcome outcome;
  };
  // Any 2xx, such as 201, counts as Ok. 404 and 199 count as Refused, and a transport error as
  // Failed. The duration is the fake-clock advance made inside the handler.
  const Case cases[] = {{HttpAnswer{201, "", ""}, 4, PostOutcome::Ok},
                        {HttpAnswer{404, "no", ""}, 30, PostOutcome::Refused},
                        {HttpAnswer{199, "", ""}, 0, PostOutcome::Refused},
                        {HttpError{HttpErrorKind::Timeout, "slow"}, 7000, PostOutcome::Failed}};
  for (const Case& c : cases) {
    h.http.setHandler([&](const HttpRequest&, size_t) {
      h.clock.advanceMs(c.tookMs);
      return c.result;
    });
    runSender("{}", {"http://h", "", 7});
  }
  const Metrics& m = h.state.metrics;
  EXPECT_EQ(m.posts(PostStream::Event, PostOutcome::Ok), 1u);
  EXPECT_EQ(m.posts(PostStream::Event, PostOutcome::Refused), 2u);
  EXPECT_EQ(m.posts(PostStream::Event, PostOutcome::Failed), 1u);
  EXPECT_EQ(m.posts(PostStream::Status, PostOutcome::Ok), 0u);
  const Metrics::PostHistogram d = m.postDurations(PostStream::Event);
  EXPECT_EQ(d.count, 4u);
  // 4 + 30 + 0 + 7000 = 7034 ms in total.
  EXPECT_EQ(d.sumMs, 4 + 30 + 0 + 7000);
  // Buckets are cumulative: 0 and 4 ms fall within 5 ms, 30 ms within 50 ms, and 7000 ms only in
  // the last bucket.
  EXPECT_EQ(d.cumulative[0], 2u);  // <= 5 ms
  EXPECT_EQ(d.cumulative[3], 3u);  // <= 50 ms
  EXPECT_EQ(d.cumulative.back(), 4u);
}

TEST_F(UploadEventSenderTest, SendersRunSideBySideWithTheirOwnRecords) {
  // Each send blocks until every sender has started sending, which only
  // happens if they run at the same time.
  constexpr int kSenders = 4;
  std::atomic<int> inFlight{0};
  // Each handler waits up to 1 s, checking every 2 ms, for all four senders to be inside a send.
  h.http.setHandler([&](const HttpRequest&, size_t) -> HttpResult {
    ++inFlight;
    testing::waitFor([&] { return inFlight.load() >= kSenders; }, std::chrono::seconds(1),
                     std::chrono::milliseconds(2));
    return HttpAnswer{200, "", ""};
  });
  std::vector<WorkerThread::EndWatch> watches;
  for (int i = 0; i < kSenders; ++i)
    watches.push_back(testing::startWorker(std::make_shared<TThreadEvent>(
        h.context(), "{\"n\":" + std::to_string(i) + "}", EventSinkSettings{"http://h", "", 5})));
  for (auto& w : watches) EXPECT_TRUE(w.waitForEnd(kEndWaitMs));
  EXPECT_EQ(inFlight.load(), kSenders);
  std::vector<std::string> bodies;
  for (const auto& r : h.http.requests()) bodies.push_back(r.body);
  // Senders finish in no fixed order, so the bodies are sorted before the comparison. Each body is
  // the record its own sender was given.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
}

}  // namespace
}  // namespace callerid
