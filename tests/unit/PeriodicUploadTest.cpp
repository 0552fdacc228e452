// The routine both periodic uploaders run: what ends a run, and whose
// credentials its posts carry.

#include "uploaders/PeriodicUpload.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/UploaderHarness.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;

// The Authorization line of `r`, empty when it has none.
std::string authorizationOf(const HttpRequest& r) {
  for (const auto& header : r.headers)
    if (header.name == "Authorization") return header.value;
  return {};
}

TEST(PeriodicUploadTest, WhatEndsARun) {
  enum class Send { Answer200, Answer500, Refused, Throws };
  struct Case {
    const char* name;
    FailedPost failedPost;
    Send send;
    bool singlePost;        // no interval
    bool firstPostRefused;  // beforeFirstPost says no
    size_t bodies;          // nextBody gives this many, then nullopt
    size_t posts;           // requests made
    bool endedOnItsOwn;     // else by ServiceStopping after the third post
  };
  // clang-format off
  const Case cases[] = {
      {"failures ignored: refused posts", FailedPost::Ignored, Send::Refused, false, false, 9, 3, false},
      {"failures ignored: a send that throws", FailedPost::Ignored, Send::Throws, false, false, 9, 3, false},
      {"failures end it: a refused post", FailedPost::Ends, Send::Refused, false, false, 9, 1, true},
      {"failures end it: a send that throws", FailedPost::Ends, Send::Throws, false, false, 9, 1, true},
      {"failures end it: an error status is an answer", FailedPost::Ends, Send::Answer500, false, false, 9, 3,
       false},
      {"no interval: a single post", FailedPost::Ignored, Send::Answer200, true, false, 9, 1, true},
      {"no body: ends before that post", FailedPost::Ignored, Send::Answer200, false, false, 2, 2, true},
      {"no body: ends also where failures are ignored", FailedPost::Ignored, Send::Refused, false, false, 1, 1,
       true},
      {"not ready for the first post: nothing sent", FailedPost::Ends, Send::Answer200, false, true, 9, 0, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UploaderHarness h;
    h.http.setHandler([&](const HttpRequest&, size_t i) -> HttpResult {
      if (i + 1 >= 3) h.state.ServiceStopping = true;
      switch (c.send) {
        case Send::Answer200: return HttpAnswer{200, "", ""};
        case Send::Answer500: return HttpAnswer{500, "", ""};
        case Send::Refused: return HttpError{HttpErrorKind::Connect, "refused"};
        case Send::Throws: break;
      }
      throw std::runtime_error("send failed");
    });
    PeriodicUpload upload;
    upload.baseUrl = "http://upload.example";
    if (!c.singlePost) upload.intervalMs = 1000;
    if (c.firstPostRefused) upload.beforeFirstPost = [] { return false; };
    size_t made = 0;
    upload.nextBody = [&]() -> std::optional<std::string> {
      if (made == c.bodies) return std::nullopt;
      return "body " + std::to_string(++made);
    };
    upload.failedPost = c.failedPost;

    try {
      runPeriodicUpload(upload, h.context(), platform::StopSignal{});
    } catch (const std::runtime_error&) {
      // A run whose failed posts end it lets the error end it (the worker
      // thread takes it as the end of its run).
      EXPECT_EQ(c.failedPost, FailedPost::Ends);
    }
    EXPECT_EQ(h.http.count(), c.posts);
    EXPECT_EQ(h.state.ServiceStopping.load(), !c.endedOnItsOwn);
  }
}

TEST(PeriodicUploadTest, AGetLoginsCredentialsGoOnlyOnThePostsOfItsOwnRun) {
  testing::UploaderHarness h;
  h.http.setHandler([&](const HttpRequest&, size_t i) -> HttpResult {
    if (i == 2) h.state.ServiceStopping = true;
    return HttpAnswer{200, "", ""};
  });
  PeriodicUpload withLogin;
  withLogin.login = LoginSettings{"http://login.example", "", "GET", "886539214", "pw"};
  withLogin.baseUrl = "http://upload.example";
  withLogin.intervalMs = 1000;
  withLogin.nextBody = [] { return std::optional<std::string>("{}"); };
  runPeriodicUpload(withLogin, h.context(), platform::StopSignal{});

  // A later run without a login starts again from the presets.
  h.state.ServiceStopping = false;
  PeriodicUpload withoutLogin = withLogin;
  withoutLogin.login.reset();
  withoutLogin.intervalMs.reset();
  runPeriodicUpload(withoutLogin, h.context(), platform::StopSignal{});

  const auto sent = h.http.requests();
  ASSERT_EQ(sent.size(), 4u);  // login, two posts; one post
  const std::string loginCredentials = "Basic " + base64Encode("886539214:pw");
  EXPECT_EQ(sent[0].url, "http://login.example");
  EXPECT_EQ(authorizationOf(sent[0]), loginCredentials);
  EXPECT_EQ(authorizationOf(sent[1]), loginCredentials);
  EXPECT_EQ(authorizationOf(sent[2]), loginCredentials);
  EXPECT_EQ(authorizationOf(sent[3]), "Basic YWRtaW46cXVpcnQ=");
}

}  // namespace
}  // namespace callerid
