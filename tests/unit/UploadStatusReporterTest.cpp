// The status reporter on a fake clock: login, posts at the interval, the
// login log line, and what does and does not end it.

#include "uploaders/TThreadStatus.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/UploaderHarness.h"
#include "uploaders/RequestProfile.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;
using platform::RegType;

// Bound passed to waitForEnd; a reporter that fails to end within it fails the assertion instead
// of hanging the test.
constexpr int64_t kEndWaitMs = 5000;

// One request as the fake server saw it, with its time in fake milliseconds since serve was
// called.
struct Sent {
  int64_t atMs;
  HttpRequest request;
};

class UploadStatusReporterTest : public ::testing::Test {
 protected:
  // A known starting text, which the first post carries as its body.
  UploadStatusReporterTest() { h.state.StatusText.set("initializing."); }

  // Serves every request through `answer` and records it with its fake
  // time; sets ServiceStopping once `stopAfter` requests were made.
  void serve(size_t stopAfter,
             std::function<HttpResult(const HttpRequest&, size_t)> answer = nullptr) {
    start_ = h.clock.monotonicMs();
    h.http.setHandler([this, stopAfter, answer](const HttpRequest& r, size_t i) -> HttpResult {
      sent.push_back({h.clock.monotonicMs() - start_, r});
      // The stop flag is raised inside the stopAfter-th request, so the reporter sees it once that
      // request returns; each test then expects exactly stopAfter requests.
      if (sent.size() >= stopAfter) h.state.ServiceStopping = true;
      return answer ? answer(r, i) : HttpResult(HttpAnswer{200, "ok", "text/plain"});
    });
  }

  // The default base URL ends in a slash, so the resource is appended without another one.
  void runReporter(const std::string& baseUrl = "http://status.example/",
                   const std::string& serial = "886539214") {
    ASSERT_TRUE(testing::startWorker(std::make_shared<TThreadStatus>(h.context(), baseUrl, serial))
                    .waitForEnd(kEndWaitMs));
  }

  // Returns the first Authorization header's value, or an empty string when there is none.
  static std::string authorizationOf(const HttpRequest& r) {
    for (const auto& header : r.headers)
      if (header.name == "Authorization") return header.value;
    return {};
  }

  testing::UploaderHarness h;
  std::vector<Sent> sent;  // written on the reporter's thread, read after its end
  // Fake monotonic time when serve ran; a request made at once after starting records atMs 0.
  int64_t start_ = 0;
};

TEST_F(UploadStatusReporterTest, PostsTheCurrentStatusTextAtTheInterval) {
  h.registry.setDword("StatusInterval", 3);
  h.registry.setText("StatusResource", " api/status ");
  int n = 0;
  // The text changes only after a request is recorded, so each post carries what was published
  // during the previous one: bodies "initializing.", then n 1, then n 2.
  serve(3, [&](const HttpRequest&, size_t) -> HttpResult {
    h.state.StatusText.set("{\"n\":" + std::to_string(++n) +
                           "}");  // the monitor publishes meanwhile
    return HttpAnswer{200, "", ""};
  });
  runReporter();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].request.body, "initializing.");
  EXPECT_EQ(sent[1].request.body, "{\"n\":1}");
  EXPECT_EQ(sent[2].request.body, "{\"n\":2}");
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // With StatusInterval 3 the posts land at 0, 3000 and 6000 ms.
    EXPECT_EQ(sent[i].atMs, static_cast<int64_t>(i) * 3000);
    EXPECT_EQ(sent[i].request.method, platform::HttpMethod::Post);
    // The resource is trimmed and upper-cased, while the base URL keeps its case.
    EXPECT_EQ(sent[i].request.url, "http://status.example/API/STATUS");
    EXPECT_EQ(authorizationOf(sent[i].request), "Basic YWRtaW46cXVpcnQ=");  // the presets
    // Checks the third header by position, as well as its value.
    EXPECT_EQ(sent[i].request.headers[2].value, "DravolinPexar/1.0");
  }
}

TEST_F(UploadStatusReporterTest, AnIntervalBelowOneSecondCountsAsOne) {
  struct Case {
    const char* name;
    std::optional<int32_t> interval;
  };
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"0", 0}, Case{"negative", -20}}) {
    SCOPED_TRACE(c.name);
    // The fixture is shared across cases, so the recorded requests and the stop flag are reset
    // before each one; serve resets start_.
    sent.clear();
    h.state.ServiceStopping = false;
    if (c.interval)
      h.registry.setDword("StatusInterval", *c.interval);
    else
      h.registry.remove("StatusInterval");
    serve(3);
    runReporter();
    ASSERT_EQ(sent.size(), 3u);
    // Unset, 0 and -20 all give 1000 ms between posts.
    EXPECT_EQ(sent[1].atMs - sent[0].atMs, 1000);
    EXPECT_EQ(sent[2].atMs - sent[1].atMs, 1000);
  }
}

TEST_F(UploadStatusReporterTest, FailedPostsNeverEndTheReporter) {
  // Requests 0, 2 and 4 get no connection and 1 and 3 get 500; only the stop flag ends the run,
  // after the fifth.
  serve(5, [](const HttpRequest&, size_t i) -> HttpResult {
    if (i % 2 == 0) return HttpError{HttpErrorKind::Connect, "refused"};
    return HttpAnswer{500, "down", ""};
  });
  runReporter();
  EXPECT_EQ(sent.size(), 5u);
}

TEST_F(UploadStatusReporterTest, GetLoginCredentialsGoOnEveryLaterPost) {
  h.registry.setText("StatusLoginBaseURL", "http://login.example");
  h.registry.setText("StatusLoginResource", "/auth");
  h.registry.setText("StatusLoginPassword", "Brindle");
  h.registry.setText("StatusLoginMethod", "get");
  serve(3);
  runReporter("http://status.example", "886539214");
  ASSERT_EQ(sent.size(), 3u);
  const HttpRequest& login = sent[0].request;
  EXPECT_EQ(login.method, platform::HttpMethod::Get);
  EXPECT_EQ(login.url, "HTTP://LOGIN.EXAMPLE/AUTH");  // the reader upper-cases the login URL
  EXPECT_EQ(login.body, kSampleLoginText);
  // The login credentials are the serial and the password joined by a colon, under the Basic
  // scheme.
  const std::string credentials = "Basic " + base64Encode("886539214:Brindle");
  EXPECT_EQ(authorizationOf(login), credentials);
  for (const auto& h2 : login.headers) EXPECT_NE(h2.name, "User-Agent");
  for (size_t i = 1; i < sent.size(); ++i) {
    // Later posts go to the base URL exactly as given, with no resource and no slash added.
    EXPECT_EQ(sent[i].request.url, "http://status.example");
    EXPECT_EQ(authorizationOf(sent[i].request), credentials);
  }
  EXPECT_EQ(sent[1].atMs, 0);  // the first post follows the 200 at once
}

// The posts (not the login) are counted under the status stream.
TEST_F(UploadStatusReporterTest, PostsAreCountedUnderTheirStreamAndTheLoginIsNot) {
  h.registry.setText("StatusLoginBaseURL", "http://login.example");
  h.registry.setText("StatusLoginMethod", "get");
  // Request 0 is the login (200); posts 1 to 4 give one Failed (no connection), one Refused (500)
  // and two Ok. All four posts are timed, but the login is neither counted nor timed.
  serve(5, [](const HttpRequest&, size_t i) -> HttpResult {
    if (i == 1) return HttpError{HttpErrorKind::Connect, "refused"};
    if (i == 2) return HttpAnswer{500, "down", ""};
    return HttpAnswer{200, "ok", "text/plain"};
  });
  runReporter();
  ASSERT_EQ(sent.size(), 5u);
  const Metrics& m = h.state.metrics;
  EXPECT_EQ(m.posts(PostStream::Status, PostOutcome::Failed), 1u);
  EXPECT_EQ(m.posts(PostStream::Status, PostOutcome::Refused), 1u);
  EXPECT_EQ(m.posts(PostStream::Status, PostOutcome::Ok), 2u);
  EXPECT_EQ(m.postDurations(PostStream::Status).count, 4u);
  EXPECT_EQ(m.postDurations(PostStream::History).count, 0u);
}

TEST_F(UploadStatusReporterTest, PostLoginSendsJsonAndPostsKeepThePresets) {
  h.registry.setText("StatusLoginBaseURL", "http://login.example");
  h.registry.setText("StatusLoginPassword", "pw");
  h.registry.setText("StatusLoginMethod", " post ");
  serve(2);
  runReporter("http://status.example", "d\xC3\xABvice");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.method, platform::HttpMethod::Post);
  EXPECT_EQ(sent[0].request.body, "{\"username\":\"d\\u00EBvice\",\"password\":\"pw\"}");
  // A POST login leaves the preset Authorization on the posts.
  EXPECT_EQ(authorizationOf(sent[1].request), "Basic YWRtaW46cXVpcnQ=");
}

TEST_F(UploadStatusReporterTest, EveryAnsweredLoginAttemptIsLogged) {
  h.enableLog();
  h.registry.setText("StatusLoginBaseURL", "http://login.example");
  // 401, a refused attempt, 401 with a two-line answer, then 200: three lines.
  serve(5, [](const HttpRequest&, size_t i) -> HttpResult {
    switch (i) {
      case 0: return HttpAnswer{401, "denied", "text/plain"};
      case 1: return HttpError{HttpErrorKind::Connect, "refused"};
      case 2: return HttpAnswer{401, "denied\r\nService Stop : forged", "text/plain"};
      default: return HttpAnswer{200, "welcome", "text/plain"};
    }
  });
  runReporter();
  ASSERT_EQ(sent.size(), 5u);  // four logins, one post
  // A 401 at 0 leads to the next login at 10000, a refused attempt at 10000 to one at 15000 (5 s),
  // and the 401 at 15000 to one at 25000. A refusal writes no line, and the 200 is logged at once.
  EXPECT_EQ(sent[1].atMs, 10000);
  EXPECT_EQ(sent[2].atMs, 15000);
  EXPECT_EQ(sent[3].atMs, 25000);
  // The clock starts at 10:00:00; a failure's line follows its further wait.
  EXPECT_EQ(
      h.logLines(),
      (std::vector<std::string>{
          "Service StatusLogin Status = denied Line 1724 : 10:00:05 AM",
          "Service StatusLogin Status = denied  Service Stop : forged Line 1724 : 10:00:20 AM",
          "Service StatusLogin Status = welcome Line 1724 : 10:00:25 AM",
      }));
}

TEST_F(UploadStatusReporterTest, ALoginThatNeverSucceedsNeverPosts) {
  h.registry.setText("StatusLoginBaseURL", "http://login.example");
  serve(4, [](const HttpRequest&, size_t) -> HttpResult { return HttpAnswer{401, "no", ""}; });
  runReporter();
  ASSERT_EQ(sent.size(), 4u);
  // Every request went to the upper-cased login URL: the reporter never got past login.
  for (const Sent& s : sent) EXPECT_EQ(s.request.url, "HTTP://LOGIN.EXAMPLE");
}

TEST_F(UploadStatusReporterTest, ASettingOfTheWrongTypeEndsItBeforeAnyRequest) {
  for (const char* name : {"StatusInterval", "StatusResource", "StatusLoginPassword"}) {
    SCOPED_TRACE(name);
    // A fresh harness per case keeps one case's wrong-typed setting from reaching the next.
    testing::UploaderHarness fresh;
    fresh.registry.setText("StatusLoginBaseURL", "http://login.example");
    // StatusInterval gets the wrong type as text, and the two text settings get it as a dword.
    if (std::string(name) == "StatusInterval")
      fresh.registry.setText(name, "5");
    else
      fresh.registry.setDword(name, 5);
    EXPECT_TRUE(
        testing::startWorker(std::make_shared<TThreadStatus>(fresh.context(), "http://s", "1"))
            .waitForEnd(kEndWaitMs));
    EXPECT_EQ(fresh.http.count(), 0u);
  }
}

TEST_F(UploadStatusReporterTest, NothingIsSentOnceTheServiceIsStopping) {
  // Raised before start: the reporter must end without sending anything.
  h.state.ServiceStopping = true;
  runReporter();
  EXPECT_EQ(h.http.count(), 0u);
}

}  // namespace
}  // namespace callerid
