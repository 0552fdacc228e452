// The operations listener: the health rule, a metrics page that the
// Prometheus checker accepts and that shows what was counted, the routing
// over a real socket, and the event stream (texts at connect and on change
// only, the client cap, a client that stops reading is dropped while the
// others go on, stop ends everything).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/Json.h"
#include "ops/OpsPages.h"
#include "ops/OpsServer.h"
#include "platform/testing/FakeClock.h"
#include "tests/support/HttpTestClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace callerid {
namespace {

using testing::HttpTestClient;

// The time now is 50000, and a poll is recorded at now minus polledAgoMs. 2000 ms is still
// healthy, 2001 is not. A run that never polled reports -1 and 503. NoLibrary gives 503 even with
// a fresh poll. The outbox field is the first OutboxStats value, or 0 when there is none.
TEST(OpsHealth, StatusFollowsTheLastPollAndTheLibrary) {
  struct Case {
    const char* what;
    std::optional<int64_t> polledAgoMs;
    DeviceState device;
    std::optional<OutboxStats> outbox;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"never polled", std::nullopt, DeviceState::Unknown, std::nullopt, 503,
       R"({"status":"unhealthy","device":"unknown","lastPollMs":-1,"outbox":0})"},
      {"polling", 40, DeviceState::Connected, std::nullopt, 200,
       R"({"status":"ok","device":"connected","lastPollMs":40,"outbox":0})"},
      {"at the limit", 2000, DeviceState::Disconnected, OutboxStats{7, 1500}, 200,
       R"({"status":"ok","device":"disconnected","lastPollMs":2000,"outbox":7})"},
      {"stalled", 2001, DeviceState::Connected, std::nullopt, 503,
       R"({"status":"unhealthy","device":"connected","lastPollMs":2001,"outbox":0})"},
      {"library missing", 10, DeviceState::NoLibrary, std::nullopt, 503,
       R"({"status":"unhealthy","device":"no-library","lastPollMs":10,"outbox":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Metrics m;
    const int64_t now = 50000;
    if (c.polledAgoMs) m.pollCompleted(now - *c.polledAgoMs);
    m.setDeviceState(c.device);
    const HealthReport r = healthReport(m, now, c.outbox);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Runs promtool's checker on `text`; nullopt when promtool is not installed.
std::optional<std::string> promtoolVerdict(const std::string& text) {
  // Returns nullopt only when the shell finds no promtool.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  testing::TempDir dir;
  dir.write("metrics.txt", text);
  // The exit status is appended as "exit=N", so the caller can look for exit=0 in the captured
  // text.
  const std::string command =
      "promtool check metrics < '" + dir.file("metrics.txt") + "' 2>&1; echo \"exit=$?\"";
  std::string out;
  // If popen fails, an empty string comes back. The caller finds no "exit=0" in it and fails the
  // check.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The page is built from direct Metrics calls, and then exact lines are looked for in it.
TEST(OpsMetrics, PageShowsWhatWasCountedAndPassesTheChecker) {
  Metrics m;
  // The polls complete at 1000 and 1100 ms. With now at 1350 (the first extras value), the
  // last-poll age is 1350 - 1100 = 250 ms, written as 0.250.
  m.pollCompleted(1000);
  m.pollCompleted(1100);
  m.eventSeen(6);
  m.eventSeen(6);
  m.eventSeen(200);  // beyond the counted codes: "other"
  m.postEnded(PostStream::Event, PostOutcome::Ok, 30);
  // At 45000 ms the post falls in no finite bucket, only +Inf. The event sum is 0.030 + 45.000 =
  // 45.030.
  m.postEnded(PostStream::Event, PostOutcome::Failed, 45000);  // beyond the last bound
  m.postEnded(PostStream::History, PostOutcome::Refused, 5);
  m.httpAnswered(200);
  m.httpAnswered(404);
  m.httpAnswered(404);
  // lineStateSlot sends 3 to idle and 6 to ring. An unknown state such as 77 lands in the "other"
  // series.
  std::array<uint32_t, kLineStateSlots> lines{};
  lines[lineStateSlot(3)] = 6;
  lines[lineStateSlot(6)] = 1;
  lines[lineStateSlot(77)] = 1;
  m.setLineStates(lines);
  m.setDeviceState(DeviceState::Connected);
  m.setProcessStartSeconds(1765620000);

  // The extras give now as 1350 ms, an outbox of depth 3 whose oldest entry is 2500 ms old (2.500
  // s), and 5 open connections.
  MetricsExtras extras{1350, OutboxStats{3, 2500}, 5};
  const std::string text = metricsText(m, extras);
  const char* expected[] = {
      "callerid_polls_total 2\n",
      "callerid_last_poll_age_seconds 0.250\n",
      "callerid_device_events_total{code=\"6\"} 2\n",
      "callerid_device_events_total{code=\"20\"} 0\n",
      "callerid_device_events_total{code=\"other\"} 1\n",
      "callerid_device_state{state=\"connected\"} 1\n",
      "callerid_lines{state=\"idle\"} 6\n",
      "callerid_lines{state=\"ring\"} 1\n",
      "callerid_lines{state=\"other\"} 1\n",
      "callerid_posts_total{stream=\"event\",outcome=\"ok\"} 1\n",
      "callerid_posts_total{stream=\"event\",outcome=\"failed\"} 1\n",
      "callerid_posts_total{stream=\"history\",outcome=\"refused\"} 1\n",
      "callerid_post_duration_seconds_bucket{stream=\"event\",le=\"0.025\"} 0\n",
      "callerid_post_duration_seconds_bucket{stream=\"event\",le=\"0.050\"} 1\n",
      "callerid_post_duration_seconds_bucket{stream=\"event\",le=\"30.000\"} 1\n",
      "callerid_post_duration_seconds_bucket{stream=\"event\",le=\"+Inf\"} 2\n",
      "callerid_post_duration_seconds_sum{stream=\"event\"} 45.030\n",
      "callerid_post_duration_seconds_count{stream=\"event\"} 2\n",
      "callerid_outbox_depth 3\n",
      "callerid_outbox_oldest_age_seconds 2.500\n",
      "callerid_http_requests_total{code=\"404\"} 2\n",
      "callerid_http_open_connections 5\n",
      "callerid_process_start_time_seconds 1765620000\n",
  };
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  // No store: no outbox series at all (not a misleading 0).
  EXPECT_EQ(metricsText(m, MetricsExtras{1350, std::nullopt, 0}).find("outbox"), std::string::npos);

  // Both a filled page and one from empty Metrics must pass the checker. GTEST_SKIP ends the whole
  // test when promtool is absent.
  for (const std::string& page : {text, metricsText(Metrics{}, MetricsExtras{})}) {
    const std::optional<std::string> verdict = promtoolVerdict(page);
    if (!verdict) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    EXPECT_NE(verdict->find("exit=0"), std::string::npos) << *verdict << "\n" << page;
  }
}

// Milliseconds are written as seconds with three decimals and the sign kept: -20 becomes -0.020.
TEST(OpsMetrics, SecondsAreWrittenWithAPointWhateverTheSign) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.000"}, {5, "0.005"}, {1250, "1.250"}, {60000, "60.000"}, {-20, "-0.020"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(secondsText(ms), text);
}

// LF, CRLF and a lone CR each end a line. A trailing newline leaves an empty last data line, and
// every frame closes with a blank line.
TEST(OpsEvents, EveryLineOfTheTextBecomesADataLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1}", "event: status\ndata: {\"a\":1}\n\n"},
      {"", "event: status\ndata: \n\n"},
      {"one\ntwo\r\nthree\rfour",
       "event: status\ndata: one\ndata: two\ndata: three\ndata: four\n\n"},
      {"end\n", "event: status\ndata: end\ndata: \n\n"},
  };
  for (const auto& [text, frame] : cases) EXPECT_EQ(SseHub::eventFrame("status", text), frame);
}

class OpsServerTest : public ::testing::Test {
 protected:
  // The outbox probe throws while probeFails is set. The open-connections source always reports 3.
  // Port 0 lets the system pick a port, and server->port() reads it back.
  void start(OpsLimits limits = {}) {
    server =
        std::make_unique<OpsServer>(OpsSources{state, clock,
                                               [this] {
                                                 if (probeFails)
                                                   throw std::runtime_error("outbox unreadable");
                                                 return outbox;
                                               },
                                               [] { return size_t{3}; }},
                                    limits);
    server->start("127.0.0.1", 0);
  }
  HttpTestClient client() const { return HttpTestClient(server->port()); }

  // Opens an event stream and reads until `until` has arrived.
  std::unique_ptr<platform::TcpConnection> openStream(std::string& got, std::string_view until) {
    auto c = client().connect();
    c->sendAll("GET /events HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
    readUntil(*c, got, until);
    return c;
  }
  // Reads in 100 ms slices until `until` is in `got`. It returns false on close, on any receive
  // error, or after 5 s.
  static bool readUntil(platform::TcpConnection& c, std::string& got, std::string_view until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[65536];
    while (got.find(until) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform::IoResult r = c.receive(buffer, sizeof buffer, 100);
      if (r.status == platform::IoStatus::Ok) {
        got.append(buffer, r.bytes);
      } else if (r.status != platform::IoStatus::TimedOut) {
        return false;
      }
    }
    return true;
  }
  // notify comes after both texts are set, so a listener that wakes up reads the new pair.
  void publish(std::string status, std::string history) {
    state.StatusText.set(std::move(status));
    state.CallHistoryText.set(std::move(history));
    state.metrics.publications.notify();
  }

  SharedState state;
  platform::FakeClock clock;
  std::optional<OutboxStats> outbox;
  // Atomic, because the server's threads call the probe while the test thread flips this flag.
  std::atomic<bool> probeFails{false};
  std::unique_ptr<OpsServer> server;
};

// HEAD gives an empty body, and an Allow header comes only with a 405.
TEST_F(OpsServerTest, RoutesEachPathAndMethod) {
  start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;  // prefix
  };
  const Case cases[] = {
      {"GET", "/healthz", 503, "application/json"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
      {"GET", "/", 200, "text/html"},
      {"GET", "/openapi.json", 200, "application/json"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4"},
      {"GET", "/GetStatus", 404, "text/plain"},
      {"GET", "/healthz/", 404, "text/plain"},
      {"POST", "/metrics", 405, "text/plain"},
      {"DELETE", "/healthz", 405, "text/plain"},
      {"POST", "/events", 405, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const testing::HttpTestResponse r = client().send(c.method, c.target);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind(c.contentType, 0), 0u);
    EXPECT_EQ(r.header("Allow").has_value(), c.status == 405);
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
  }
  // The description names every endpoint and the REST methods.
  const json::Value api = json::parse(client().get("/openapi.json").body);
  for (const char* path :
       {"/healthz", "/metrics", "/events", "/", "/openapi.json",
        "/Dravolin/Pexar/CallerID/GetStatus", "/Dravolin/Pexar/CallerID/GetCallHistory"}) {
    EXPECT_NE(api.asObject().find("paths")->asObject().find(path), nullptr) << path;
  }
  // Health and metrics read the live state, with the outbox probe's answer.
  state.metrics.pollCompleted(clock.monotonicMs());
  state.metrics.setDeviceState(DeviceState::Connected);
  outbox = OutboxStats{4, 900};
  const testing::HttpTestResponse health = client().get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","device":"connected","lastPollMs":0,"outbox":4})");
  const std::string metrics = client().get("/metrics").body;
  EXPECT_NE(metrics.find("callerid_outbox_depth 4\n"), std::string::npos);
  EXPECT_NE(metrics.find("callerid_http_open_connections 3\n"), std::string::npos);
}

// The listener binds the one address it is given, nothing else.
TEST_F(OpsServerTest, BindsOnlyTheGivenAddress) {
  // Checks whether the host can listen on IPv6 loopback at all. The IPv6 checks below run only if
  // it can.
  const bool ipv6 = [] {
    try {
      platform::TcpListener::openOn("::1", 0, 1);
      return true;
    } catch (const platform::SocketError&) {
      return false;
    }
  }();
  start();  // 127.0.0.1
  EXPECT_EQ(HttpTestClient(server->port(), "127.0.0.1").get("/").status, 200);
  if (ipv6) {
    EXPECT_THROW(platform::connectTcp("::1", server->port(), 1000), platform::SocketError);
    OpsServer v6(OpsSources{state, clock, {}, {}});
    v6.start("::1", 0);
    EXPECT_EQ(HttpTestClient(v6.port(), "::1").get("/").status, 200);
    EXPECT_THROW(platform::connectTcp("127.0.0.1", v6.port(), 1000), platform::SocketError);
  }
  // Refusals leave nothing running, and the first listener goes on.
  OpsServer other(OpsSources{state, clock, {}, {}});
  // A port that is already taken and a host name in place of an address both throw from start,
  // which then leaves the server not running.
  EXPECT_THROW(other.start("127.0.0.1", server->port()), platform::SocketError);
  EXPECT_THROW(other.start("localhost", 0), platform::SocketError);
  EXPECT_FALSE(other.running());
  EXPECT_EQ(client().get("/").status, 200);
}

// A probe that throws costs the answers that ask it, never the listener.
TEST_F(OpsServerTest, AFailingOutboxProbeCostsOnlyItsAnswers) {
  // While the probe throws, health and metrics answer 500 with the probe's message, and the page
  // at / is still served.
  start();
  probeFails = true;
  for (const char* path : {"/healthz", "/metrics"}) {
    const testing::HttpTestResponse r = client().get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_NE(r.body.find("outbox unreadable"), std::string::npos) << path;
  }
  EXPECT_EQ(client().get("/").status, 200);
  probeFails = false;
  EXPECT_EQ(client().get("/metrics").status, 200);
}

// At connect the stream sends a retry hint, then the current status, then the current history.
TEST_F(OpsServerTest, StreamSendsTheTextsAtConnectAndOnlyWhatChanged) {
  publish("S1", "H1");
  start();
  std::string got;
  auto stream = openStream(got, "data: H1\n\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(
      got.find("\r\n\r\nretry: 3000\n\nevent: status\ndata: S1\n\nevent: history\ndata: H1\n\n"),
      std::string::npos)
      << got;
  got.clear();
  // Republished unchanged (as the monitor does every cycle): nothing goes out;
  // then only the history changes: only the history goes out.
  publish("S1", "H1");
  publish("S1", "H2");
  ASSERT_TRUE(readUntil(*stream, got, "data: H2\n\n")) << got;
  EXPECT_EQ(got, "event: history\ndata: H2\n\n");
  got.clear();
  publish("S2", "H2");
  ASSERT_TRUE(readUntil(*stream, got, "data: S2\n\n")) << got;
  EXPECT_EQ(got, "event: status\ndata: S2\n\n");
}

// reapEveryMs at 50 ms lets the server notice a closed stream soon, so its place is freed within
// the wait.
TEST_F(OpsServerTest, ClientsBeyondTheCapAreRefusedAndAGoneClientFreesItsPlace) {
  OpsLimits limits;  // 64 clients
  limits.events.reapEveryMs = 50;
  start(limits);
  std::vector<std::unique_ptr<platform::TcpConnection>> streams;
  for (int i = 0; i < 64; ++i) {
    std::string got;
    streams.push_back(openStream(got, "event: history"));
    ASSERT_NE(got.find("200 OK"), std::string::npos) << i;
  }
  EXPECT_EQ(server->eventClients(), 64u);
  // The 65th client gets 503, and the server closes the connection.
  const testing::HttpTestResponse extra = client().get("/events");
  EXPECT_EQ(extra.status, 503);
  EXPECT_TRUE(extra.closedByServer);
  streams.front().reset();  // a client goes away
  ASSERT_TRUE(testing::waitFor([&] { return server->eventClients() == 63; }));
  std::string c;
  auto again = openStream(c, "event: history");
  EXPECT_NE(c.find("200 OK"), std::string::npos);
}

// With a 30 ms heartbeat, two comment lines arrive back to back and no event frame, because
// nothing was published.
TEST_F(OpsServerTest, AQuietStreamGetsHeartbeats) {
  OpsLimits limits;
  limits.events.heartbeatMs = 30;
  start(limits);
  std::string got;
  auto stream = openStream(got, "event: history");
  got.clear();
  ASSERT_TRUE(readUntil(*stream, got, ": heartbeat\n\n: heartbeat\n\n")) << got;
  EXPECT_EQ(got.find("event:"), std::string::npos) << got;  // nothing changed
}

// With a 50 ms send timeout, a client whose buffers fill is dropped, and the live client still
// receives every marker.
TEST_F(OpsServerTest, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
  OpsLimits limits;
  limits.events.sendTimeoutMs = 50;
  start(limits);
  std::string stuckGot, liveGot;
  auto stuck = openStream(stuckGot, "event: history");  // never read again
  auto live = openStream(liveGot, "event: history");
  // Large changing texts until the stuck client's buffers are full; the
  // live one reads each. Bounded: 400 publications of 256 KiB at most.
  const std::string big(256 * 1024, 'x');
  bool dropped = false;
  for (int i = 0; i < 400 && !dropped; ++i) {
    const std::string marker = "#" + std::to_string(i);
    publish(big + marker, "H");
    liveGot.clear();
    ASSERT_TRUE(readUntil(*live, liveGot, marker + "\n\n")) << i;
    dropped = server->eventClients() == 1;
  }
  EXPECT_TRUE(dropped);
}

// With a 60 s read timeout, idle connections are parked rather than held by a worker, so health
// still answers (503: no poll yet).
TEST_F(OpsServerTest, IdleConnectionsHoldNoWorkerAndTheOldestGiveWayPastTheBound) {
  OpsLimits limits;
  limits.readTimeoutMs = 60000;  // an idle client alone would hold a worker this long
  limits.maxParked = 20;
  start(limits);
  std::vector<std::unique_ptr<platform::TcpConnection>> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(client().connect());
  // Both workers would be held by the first two; parked, they hold none.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client().get("/healthz").status, 503);
  // Past the bound of 20 the oldest were closed: the first ten see the end.
  ASSERT_TRUE(testing::waitFor([&] {
    return testing::readUntilClosed(*idle[0], 100).second &&
           testing::readUntilClosed(*idle[9], 100).second;
  }));
  // A parked client that sends its request later is still answered.
  idle[29]->sendAll("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  auto [answer, closed] = testing::readUntilClosed(*idle[29], 5000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

// stop returns within 2 s even with an open stream and a half-sent request, and the stream then
// sees the connection close.
TEST_F(OpsServerTest, StopEndsStreamsAndHalfSentRequestsAtOnce) {
  start();
  std::string got;
  auto stream = openStream(got, "event: history");
  auto half = client().connect();
  half->sendAll("GET /metr", 1000);
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(server->running());
  auto [rest, closed] = testing::readUntilClosed(*stream, 2000);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace callerid
