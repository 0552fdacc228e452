// Requests through the whole dispatch (authorization check, module pool,
// CORS stamping, routing, REST layer, page) to the bytes of the answer,
// without sockets; and the REST sessions on a fake clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/testing/FakeClock.h"
#include "service/core/SharedState.h"
#include "tests/support/HttpTestClient.h"
#include "web/WebApplication.h"

namespace callerid {
namespace {

using testing::HttpTestResponse;

constexpr const char* kPage = "<the monitor page>";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";

// The fixture drives the web application straight from request text. The status text, local
// address and port are set so that the page and the GetStatus answer can be checked, and the fake
// clock decides when sessions expire.
class RestApiTest : public ::testing::Test {
 protected:
  RestApiTest() {
    state.StatusText.set("initializing.");
    state.LocalAddress.set("127.0.0.5");
    state.ServerPort.store(13647);
  }

  // Parses one complete raw request with the default limits and hands it to the application, with
  // no socket in between; an incomplete request fails the expectation.
  HttpResponse handle(const std::string& raw) {
    HttpRequestParser parser{HttpLimits{}};
    EXPECT_EQ(parser.feed(raw), HttpRequestParser::State::Complete) << raw;
    return app.handle(parser.request());
  }

  // The answer as a client reads it off the wire.
  HttpTestResponse wire(const std::string& method, const std::string& target,
                        const std::string& headers = "") {
    // Builds the request line, a Host header, the extra header lines (each already ending in CRLF)
    // and the blank line that ends the head.
    HttpResponse response =
        handle(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
    // Serialises the answer with a fixed date and reads the bytes back as a client would, so the
    // header counts and Content-Length checked are those on the wire.
    return testing::parseHttpResponse(response.serialize("Thu, 05 Mar 2026 10:00:00 GMT", false));
  }

  std::string sessionOf(const HttpTestResponse& r) {
    std::smatch m;
    std::string pragma = r.header("Pragma").value_or("");
    static const std::regex form(R"(dssession=(\d{1,6}\.\d{1,6}\.\d{1,6}),dssessionexpires=(\d+))");
    if (!std::regex_match(pragma, m, form)) {
      ADD_FAILURE() << "Pragma: " << pragma;
      return {};
    }
    return m[1];
  }

  // Declared before app, so the clock and the state exist when app is built with them.
  platform::FakeClock clock;
  SharedState state;
  WebApplication app{state, clock};
};

TEST_F(RestApiTest, AnswerTable) {
  // For methods other than GET the method name gets a verb in front: POST looks up update, PUT
  // accept and DELETE cancel, so each lookup misses.
  const std::string methodNotFound =
      R"({"error":"CallerID.updateGetStatus method not found in the server method list"})";
  // Error objects follow the same JSON rules as the envelope: "/" as "\/".
  const std::string badFormat =
      R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})";
  // A path segment after the method name, as in "/GetStatus/x", is a parameter that GetStatus does
  // not take.
  const std::string tooMany =
      R"({"error":"Server method CallerID.GetStatus consumed only 0 input parameters out of 1. Either call with more parameters or change method definition."})";
  // Used both as the 409 reason phrase and inside the HTML body.
  const std::string converter =
      "Query parameter foo (bar) is not accepted as a valid converter. The converter type might "
      "not be "
      "registered yet hence the request is rejected";
  struct Case {
    std::string method, target, headers;
    int status;
    std::string reason, type, body;
    bool cors, pragma;
  };
  // clang-format off
  const Case cases[] = {
      // The page: root, any other path outside the REST context, any method.
      {"GET", "/", "", 200, "OK", kHtml, kPage, true, false},
      {"GET", "/index.html", "", 200, "OK", kHtml, kPage, true, false},
      {"GET", "/favicon.ico", "", 200, "OK", kHtml, kPage, true, false},
      {"GET", "/x/y?z", "", 200, "OK", kHtml, kPage, true, false},
      {"POST", "/", "", 200, "OK", kHtml, kPage, true, false},
      {"OPTIONS", "/", "", 200, "OK", kHtml, kPage, true, false},
      {"GET", "/Dravoli", "", 200, "OK", kHtml, kPage, true, false},
      // The two methods, in every spelling of the path.
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus", "", 200, "OK", kJson, R"({"result":["initializing."]})", true, true},
      {"GET", "/Dravolin/Pexar/CallerID/GetCallHistory", "", 200, "OK", kJson, R"({"result":[""]})", true, true},
      {"GET", "/dravolin/PEXAR/callerid/getstatus", "", 200, "OK", kJson, R"({"result":["initializing."]})", true, true},
      {"GET", "/DRAVOLIN/PEXAR/CALLERID/GETSTATUS", "", 200, "OK", kJson, R"({"result":["initializing."]})", true, true},
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus/", "", 200, "OK", kJson, R"({"result":["initializing."]})", true, true},
      {"GET", "/Dravolin/Pexar/CallerID/Get%53tatus", "", 200, "OK", kJson, R"({"result":["initializing."]})", true, true},
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus?SESSIONID=", "", 200, "OK", kJson, R"({"result":["initializing."]})", true, true},
      // Method errors.
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus/x", "", 500, "Internal Server Error", kJson, tooMany, true, true},
      {"POST", "/Dravolin/Pexar/CallerID/GetStatus", "", 500, "Internal Server Error", kJson, methodNotFound, true, true},
      {"PUT", "/Dravolin/Pexar/CallerID/GetStatus", "", 500, "Internal Server Error", kJson,
       R"({"error":"CallerID.acceptGetStatus method not found in the server method list"})", true, true},
      {"DELETE", "/Dravolin/Pexar/CallerID/GetStatus", "", 500, "Internal Server Error", kJson,
       R"({"error":"CallerID.cancelGetStatus method not found in the server method list"})", true, true},
      {"GET", "/Dravolin/Pexar/Other/GetStatus", "", 500, "Internal Server Error", kJson,
       R"({"error":"Other.GetStatus method not found in the server method list"})", true, true},
      // A decoded NUL is part of the name, escaped by the JSON writer.
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus%00abc", "", 500, "Internal Server Error", kJson,
       R"({"error":"CallerID.GetStatus\u0000abc method not found in the server method list"})", true, true},
      {"GET", "/Dravolin/Pexar/CallerID", "", 500, "Internal Server Error", kJson, badFormat, true, true},
      {"GET", "/Dravolin/Pexar/", "", 500, "Internal Server Error", kJson, badFormat, true, true},
      {"GET", "/Dravolin/Pexar", "", 500, "Internal Server Error", kJson, badFormat, true, true},
      // Commands the REST layer does not take.
      {"OPTIONS", "/Dravolin/Pexar/CallerID/GetStatus", "", 501, "Not Implemented", kHtml,
       "Command OPTIONS in request is not supported. Accepted commands are: GET, POST, PUT and DELETE", true, true},
      {"HEAD", "/Dravolin/Pexar/CallerID/GetStatus", "", 501, "Not Implemented", kHtml,
       "Command HEAD in request is not supported. Accepted commands are: GET, POST, PUT and DELETE", true, true},
      {"get", "/Dravolin/Pexar/CallerID/GetStatus", "", 501, "Not Implemented", kHtml,
       "Command get in request is not supported. Accepted commands are: GET, POST, PUT and DELETE", true, true},
      {"PATCH", "/Dravolin/Pexar/CallerID/GetStatus", "", 500, "Internal Server Error", kHtml,
       "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>", true, false},
      // Contexts.
      {"GET", "/Dravolin", "", 501, "Not Implemented", kHtml,
       "Specified protocol in request  is not supported. Current supported protocols are: Pexar, json, tunnel", true, false},
      {"GET", "/Dravolin/Other/CallerID/GetStatus", "", 501, "Not Implemented", kHtml,
       "Specified protocol in request /Other/CallerID/GetStatus is not supported. Current supported protocols are: "
       "Pexar, json, tunnel",
       true, false},
      {"GET", "/DravolinX", "", 404, "Context Dravolin not found in /DravolinX", kHtml,
       "<HTML><BODY><B>404 Context Dravolin not found in /DravolinX</B></BODY></HTML>", true, false},
      // Query parameters and sessions.
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus?foo=bar", "", 409, converter, kHtml,
       "<HTML><BODY><B>409 " + converter + "</B></BODY></HTML>", true, false},
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus?sid=1.2.3", "", 403, "Session has expired", kJson,
       R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})", true,
       false},
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus", "Pragma: no-cache, dssession=4.5.6\r\n", 403, "Session has expired",
       kJson, R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})",
       true, false},
      // Authorization: Basic passes in any case, other schemes stop before the dispatch.
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus", "Authorization: bAsIc dXNlcjpwdw==\r\n", 200, "OK", kJson,
       R"({"result":["initializing."]})", true, true},
      {"GET", "/Dravolin/Pexar/CallerID/GetStatus", "Authorization: Bearer abc\r\n", 401, "Unauthorized", kHtml,
       "Unsupported authorization scheme.", false, false},
      {"GET", "/", "Authorization: Digest x=1\r\n", 401, "Unauthorized", kHtml, "Unsupported authorization scheme.",
       false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    HttpTestResponse r = wire(c.method, c.target, c.headers);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.type);
    if (std::string(c.body) == kPage) {
      EXPECT_EQ(r.body.rfind("<!DOCTYPE html>\r\n", 0), 0u);
      EXPECT_NE(r.body.find("http://127.0.0.5:13647/Dravolin/Pexar/CallerID/GetStatus"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // Every answer carries a Content-Length equal to the body read off the wire and closes the
    // connection.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Connection"), "close");
    // Counting the header makes a doubled CORS stamp fail too; the 401 answers, stopped before the
    // dispatch, carry none.
    EXPECT_EQ(r.headerCount("Access-Control-Allow-Origin"), c.cors ? 1u : 0u);
    if (c.cors) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
                "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
    }
    EXPECT_EQ(r.headerCount("Pragma"), c.pragma ? 1u : 0u);
    // Only the form of the id is checked here; its value is not used.
    if (c.pragma) sessionOf(r);
    // WWW-Authenticate appears on the 401 answers and on no other.
    EXPECT_EQ(r.headerCount("WWW-Authenticate"), c.status == 401 ? 1u : 0u);
  }
}

TEST_F(RestApiTest, EnvelopeEscapesTheTextByTheJsonRules) {
  struct Case {
    std::string text, body;
  };
  const Case cases[] = {
      {"a/b\"c\\d", R"({"result":["a\/b\"c\\d"]})"},
      // A status text is JSON already, slashes written as \/; the envelope
      // doubles the backslash and escapes the slash again.
      {R"({"IP":"a\/b"})", R"({"result":["{\"IP\":\"a\\\/b\"}"]})"},
      {"tab\tnl\ncr\r\x01", R"({"result":["tab\tnl\ncr\r\u0001"]})"},
      {"caf\xc3\xa9", R"({"result":["caf\u00E9"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both texts are set to the case's text, so one case checks both methods.
    state.StatusText.set(c.text);
    state.CallHistoryText.set(c.text);
    EXPECT_EQ(wire("GET", "/Dravolin/Pexar/CallerID/GetStatus").body, c.body);
    EXPECT_EQ(wire("GET", "/Dravolin/Pexar/CallerID/GetCallHistory").body, c.body);
  }
}

// The query name is repeated in the 409 answer; the decoded CR LF must not reach the reason
// phrase, where it would start a Set-Cookie line, and the markup must come back HTML-escaped in
// the body.
TEST_F(RestApiTest, RequestTextReflectedInAnswersCannotInjectHeadersOrMarkup) {
  HttpTestResponse r = wire(
      "GET", "/Dravolin/Pexar/CallerID/GetStatus?%3Cscript%3Ex%3C/script%3E=%0D%0ASet-Cookie:%20a");
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.headerCount("Set-Cookie"), 0u);
  EXPECT_EQ(r.reason.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
}

TEST_F(RestApiTest, ErrorInsideTheDispatchGivesTheInternalErrorPage) {
  // The hook runs inside the dispatch and throws only for /fails.
  app.setDispatchHook([](const HttpRequest& request) {
    if (request.path == "/fails") throw std::runtime_error("broken <here>");
  });
  HttpTestResponse r = wire("GET", "/fails");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Internal Server Error");
  // The exception text is HTML-escaped and shown with the request path; this page still gets the
  // CORS stamp.
  EXPECT_EQ(r.body,
            "<html><body><h1>Internal Application Error</h1>\r\n<p>broken &lt;here&gt;\r\n"
            "<p><hr width=\"100%\"><i>/fails</i></body></html>");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // The next request still gets the page, so one failed dispatch does not stop later ones.
  EXPECT_EQ(wire("GET", "/other").status, 200);
}

TEST_F(RestApiTest, SessionIsKeptWhileUsedAndEndsBetweenOneAndTwoDurationsIdle) {
  const std::string path = "/Dravolin/Pexar/CallerID/GetStatus";
  HttpTestResponse first = wire("GET", path);
  const std::string id = sessionOf(first);
  EXPECT_EQ(first.header("Pragma"), "dssession=" + id + ",dssessionexpires=1500");

  // Presented again within 1500 ms, by header or by either query name.
  clock.advanceMs(1000);
  HttpTestResponse again = wire("GET", path, "Pragma: dssession=" + id + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("Pragma"), "dssession=" + id + ",dssessionexpires=1500");
  clock.advanceMs(1400);
  EXPECT_EQ(sessionOf(wire("GET", path + "?sid=" + id)), id);
  clock.advanceMs(1400);
  // With SessionID and an invalid sid in one query, the valid id is taken and the same session
  // comes back.
  EXPECT_EQ(sessionOf(wire("GET", path + "?SessionID=" + id + "&sid=ignored")), id);

  // The query wins over the header.
  HttpTestResponse both = wire("GET", path + "?sid=" + id, "Pragma: dssession=9.9.9\r\n");
  EXPECT_EQ(both.status, 200);

  // More than two durations after its last use the id is refused.
  clock.advanceMs(3001);
  HttpTestResponse late = wire("GET", path, "Pragma: dssession=" + id + "\r\n");
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.reason, "Session has expired");

  // A new session made without an id is a different one.
  EXPECT_NE(sessionOf(wire("GET", path)), id);
}

// terminateAll ends every session: each of the five ids is refused with 403, while a request with
// no id still gets a fresh session.
TEST_F(RestApiTest, TerminateAllSessionsRefusesEveryEarlierId) {
  const std::string path = "/Dravolin/Pexar/CallerID/GetStatus";
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(sessionOf(wire("GET", path)));
  app.sessions().terminateAll();
  for (const auto& id : ids) EXPECT_EQ(wire("GET", path + "?sid=" + id).status, 403) << id;
  EXPECT_EQ(wire("GET", path).status, 200);
}

// kMaxActiveModules requests are held inside the dispatch, and one more is refused with a 500 and
// a plain message, without the CORS stamp.
TEST_F(RestApiTest, ThirtyThirdConcurrentDispatchIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // The hook blocks /hold requests until release is set, counting those inside so the test knows
  // when the pool is full.
  app.setDispatchHook([&](const HttpRequest& request) {
    if (request.path != "/hold") return;
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::vector<std::thread> holders;
  // Each thread writes only its own element, and the threads are joined before the vector is read,
  // so no lock is needed for it.
  std::vector<int> statuses(kMaxActiveModules);
  for (size_t i = 0; i < kMaxActiveModules; ++i)
    holders.emplace_back([&, i] { statuses[i] = handle("GET /hold HTTP/1.1\r\n\r\n").status; });
  {
    std::unique_lock lock(mu);
    // Waiting until every holder is inside fills the pool before the extra request; without the
    // wait that request could still find a free instance.
    cv.wait(lock, [&] { return inside == static_cast<int>(kMaxActiveModules); });
  }
  EXPECT_EQ(app.pool().activeCount(), kMaxActiveModules);

  HttpTestResponse refused = wire("GET", "/Dravolin/Pexar/CallerID/GetStatus");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "Maximum number of concurrent connections exceeded.  Please try again later");
  EXPECT_EQ(refused.headerCount("Access-Control-Allow-Origin"), 0u);

  {
    std::lock_guard lock(mu);
    // release is set under the mutex and the waiters are woken after it, so none misses the
    // change.
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // The instances went back to the pool and are reused, not multiplied.
  EXPECT_EQ(app.pool().activeCount(), 0u);
  // Once the holders finish, every instance is idle; another request takes one and returns it, so
  // the idle count stays at kMaxActiveModules.
  EXPECT_EQ(app.pool().idleCount(), kMaxActiveModules);
  EXPECT_EQ(wire("GET", "/").status, 200);
  EXPECT_EQ(app.pool().idleCount(), kMaxActiveModules);
}

}  // namespace
}  // namespace callerid
