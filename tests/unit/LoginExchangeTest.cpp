// The login exchange: method, credentials, attempts and their timing, stops.

#include "uploaders/LoginExchange.h"

#include <gtest/gtest.h>

#include "platform/testing/ScriptedHttpClient.h"
#include "tests/support/UploaderHarness.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;

struct Attempt {
  int64_t atMs;  // fake-clock time of the attempt
  HttpRequest request;
};

class LoginExchangeTest : public ::testing::Test {
 protected:
  // Answers attempt i (counted in `attempts`) with statuses[i] (0 = refused);
  // past the script, 200.
  void script(std::vector<int> statuses) {
    const int64_t start = h.clock.monotonicMs();
    // The handler takes its index from how many attempts are already recorded, so clearing
    // attempts between cases restarts the script at statuses[0]. A status of 0 becomes a Connect
    // transport error instead of an answer. Each answer's content names its index, e.g. "answer 1"
    // for the second attempt.
    h.http.setHandler([this, statuses, start](const HttpRequest& r, size_t) -> HttpResult {
      const size_t i = attempts.size();
      attempts.push_back({h.clock.monotonicMs() - start, r});
      const int status = i < statuses.size() ? statuses[i] : 200;
      if (status == 0) return HttpError{HttpErrorKind::Connect, "refused"};
      return HttpAnswer{status, "answer " + std::to_string(i), "text/plain"};
    });
  }

  // Runs the exchange with the fixture's credentials and the current terminate signal. Each answer
  // handed to the callback is stored with its time since this call began, which the timing test
  // compares with answersAtMs.
  LoginOutcome run(const LoginSettings& settings) {
    const int64_t start = h.clock.monotonicMs();
    return runLoginExchange(settings, credentials, h.context(), *terminate,
                            [&](const UploadAnswer& answer) {
                              answers.push_back({h.clock.monotonicMs() - start, answer});
                            });
  }

  std::vector<int64_t> attemptTimes() const {
    std::vector<int64_t> times;
    for (const Attempt& a : attempts) times.push_back(a.atMs);
    return times;
  }

  testing::UploaderHarness h;
  Credentials credentials = presetCredentials();
  // Held by pointer so a test can swap in a fresh, unsignalled StopSignal for each case; run()
  // dereferences whichever one is current.
  std::unique_ptr<platform::StopSignal> terminate = std::make_unique<platform::StopSignal>();
  std::vector<Attempt> attempts;  // written by the handler on this thread
  std::vector<std::pair<int64_t, UploadAnswer>> answers;
};

TEST_F(LoginExchangeTest, OnlyExactlyPostSelectsAPostLogin) {
  struct Case {
    const char* method;
    bool post;
  };
  // Only the exact string "POST" gives a POST, whose JSON body carries the settings' username and
  // password. Every other method, even "post", "" or " POST", falls back to a GET with the sample
  // login text as its body, and copies the settings' username and password into the credentials.
  const Case cases[] = {{"POST", true},  {"GET", false}, {"", false},
                        {"post", false}, {"PUT", false}, {" POST", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("method '") + c.method + "'");
    // Each case gets its own credentials and its own ScriptedHttpClient, so http.count() and
    // requests() cover that case alone.
    Credentials fresh = presetCredentials();
    platform::ScriptedHttpClient http;
    // The settings are base URL, path, method, username and password; the request URL is the base
    // followed by the path.
    runLoginExchange({"http://login", "/auth", c.method, "886539214", "secret"}, fresh,
                     h.context(http, h.clock), *terminate);
    ASSERT_EQ(http.count(), 1u);
    const HttpRequest sent = http.requests()[0];
    EXPECT_EQ(sent.url, "http://login/auth");
    if (c.post) {
      EXPECT_EQ(sent.method, platform::HttpMethod::Post);
      EXPECT_EQ(sent.body, "{\"username\":\"886539214\",\"password\":\"secret\"}");
      // The credentials keep their presets, and the login sends them.
      EXPECT_EQ(fresh.username, "admin");
      EXPECT_EQ(fresh.password, "quirt");
      EXPECT_EQ(sent.headers.back().value, "Basic YWRtaW46cXVpcnQ=");
    } else {
      EXPECT_EQ(sent.method, platform::HttpMethod::Get);
      EXPECT_EQ(sent.body, kSampleLoginText);
      EXPECT_EQ(fresh.username, "886539214");
      EXPECT_EQ(fresh.password, "secret");
      EXPECT_EQ(sent.headers.back().value, "Basic " + base64Encode("886539214:secret"));
    }
  }
}

TEST_F(LoginExchangeTest, PostBodyFollowsTheJsonWriterRules) {
  script({200});
  run({"http://login", "", "POST", "d\xC3\xABv/1", "p\"w\\"});
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].request.body,
            "{\"username\":\"d\\u00EBv\\/1\",\"password\":\"p\\\"w\\\\\"}");
}

TEST_F(LoginExchangeTest, AttemptTimingAfterFailureStatusesAndTransportErrors) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // then 200
    std::vector<int64_t> attemptsAtMs;
    std::vector<int64_t> answersAtMs;
  };
  // clang-format off
  const Case cases[] = {
      {"first answer 200", {}, {0}, {0}},
      {"401 twice: 10 s apart, each answer reported after its further wait", {401, 401}, {0, 10000, 20000},
       {5000, 15000, 20000}},
      {"refused twice: 5 s apart, nothing reported", {0, 0}, {0, 5000, 10000}, {10000}},
      {"500, refused, 404", {500, 0, 404}, {0, 10000, 15000, 25000}, {5000, 20000, 25000}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempts.clear();
    answers.clear();
    // Take the case "500, refused, 404". The 500 is reported at 5000 and retried at 10000. The
    // refused attempt reports nothing and is retried 5 s later, at 15000. The 404 is reported at
    // 20000 and retried at 25000, where the scripted 200 is reported at once. So a failure status
    // costs two 5 s waits with the report in between, and a transport error costs one wait.
    script(c.statuses);
    EXPECT_EQ(run({"http://login", "", "GET", "u", "p"}), LoginOutcome::Succeeded);
    EXPECT_EQ(attemptTimes(), c.attemptsAtMs);
    std::vector<int64_t> answerTimes;
    for (const auto& a : answers) answerTimes.push_back(a.first);
    EXPECT_EQ(answerTimes, c.answersAtMs);
    // In every case the final reported answer is the closing 200, even after refusals that
    // reported nothing.
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().second.statusCode, 200);
  }
}

TEST_F(LoginExchangeTest, EachAnsweredAttemptHandsItsAnswerToTheCaller) {
  // Answers arrive in attempt order, each with its scripted status and content; the 503 is retried
  // just like the 401.
  script({401, 503});
  run({"http://login", "", "GET", "u", "p"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].second.statusCode, 401);
  EXPECT_EQ(answers[0].second.content, "answer 0");
  EXPECT_EQ(answers[1].second.statusCode, 503);
  EXPECT_EQ(answers[1].second.content, "answer 1");
  EXPECT_EQ(answers[2].second.statusCode, 200);
}

TEST_F(LoginExchangeTest, StopsBeforeAnyAttemptWhenAlreadyStopping) {
  script({});
  // Either stop source alone ends the exchange before the first request: first the service flag,
  // then the terminate signal with the flag cleared again.
  h.state.ServiceStopping = true;
  EXPECT_EQ(run({"http://login", "", "GET", "u", "p"}), LoginOutcome::Stopped);
  h.state.ServiceStopping = false;
  terminate->signal();
  EXPECT_EQ(run({"http://login", "", "GET", "u", "p"}), LoginOutcome::Stopped);
  EXPECT_TRUE(attempts.empty());
}

TEST_F(LoginExchangeTest, AStopDuringAWaitEndsItWithinAPollInterval) {
  struct Case {
    const char* name;
    int status;  // of every attempt
    bool viaTerminate;
    size_t answers;
  };
  const Case cases[] = {
      {"terminate during the further wait after a 401", 401, true, 1},
      {"ServiceStopping during the further wait after a 401", 401, false, 1},
      {"ServiceStopping during the wait after a refused attempt", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempts.clear();
    answers.clear();
    // A fresh signal and a cleared flag keep a stop raised in the previous case from ending this
    // run at once.
    terminate = std::make_unique<platform::StopSignal>();
    h.state.ServiceStopping = false;
    // Ten failing attempts outlast the stop, so the run can only end through it.
    script(std::vector<int>(10, c.status));
    // 1 s into the first wait, the stop arrives.
    const int64_t start = h.clock.monotonicMs();
    // The hook runs on every fake sleep and raises the stop once 1 s of clock time has passed. The
    // bound checked below then requires the wait to notice the stop within one further
    // kStopPollMs.
    h.clock.onSleep([&](int64_t) {
      if (h.clock.monotonicMs() - start >= 1000) {
        if (c.viaTerminate)
          terminate->signal();
        else
          h.state.ServiceStopping = true;
      }
    });
    EXPECT_EQ(run({"http://login", "", "GET", "u", "p"}), LoginOutcome::Stopped);
    // The hook captures the loop's locals by reference, so it must not outlive this case.
    h.clock.onSleep(nullptr);
    EXPECT_EQ(attempts.size(), 1u);
    // The 401 cases still expect the first answer to have been handed over; the refused case
    // expects none.
    EXPECT_EQ(answers.size(), c.answers);
    EXPECT_LE(h.clock.monotonicMs() - start, 1000 + kStopPollMs);
  }
}

}  // namespace
}  // namespace callerid
