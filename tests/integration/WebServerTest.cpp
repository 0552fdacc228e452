// The HTTP server on real sockets (127.0.0.1 and ::1, ephemeral ports):
// activation, binding failures, one request per connection, the module
// limit, the limits against slow, oversized and too many clients, stopping
// with clients connected, and many clients at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/testing/FakeClock.h"
#include "service/core/SharedState.h"
#include "tests/support/HttpTestClient.h"
#include "tests/support/WaitFor.h"
#include "web/HttpServer.h"
#include "web/WebApplication.h"

namespace callerid {
namespace {

using testing::HttpTestClient;
using testing::HttpTestResponse;
using Steady = std::chrono::steady_clock;

int64_t msSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// How long a test waits for the server to reach a state.
constexpr std::chrono::milliseconds kStateWait{3000};

bool hasIpv6Binding(const HttpServer& server) {
  auto b = server.Bindings();
  return std::any_of(b.begin(), b.end(),
                     [](const std::string& a) { return a.rfind("[::]:", 0) == 0; });
}

// Requests for "/hold" stay inside the dispatch until release(); the test
// starts them one by one with hold().
class DispatchGate {
 public:
  std::function<void(const HttpRequest&)> hook() {
    return [this](const HttpRequest& request) {
      if (request.path != "/hold") return;
      platform::MutexLock lock(mu_);
      ++inside_;
      cv_.notify_all();
      while (!released_) cv_.wait(lock.native());
    };
  }
  // Starts a GET /hold from its own thread and returns once it is inside.
  // One after another: a burst of connects would overflow the listen
  // backlog of 15 and wait for the client's SYN retry.
  bool hold(const HttpTestClient& client) {
    const size_t index = holders_.size();
    {
      platform::MutexLock lock(mu_);
      statuses_.push_back(0);
    }
    holders_.emplace_back([this, client, index] {
      const int status = client.get("/hold").status;
      platform::MutexLock lock(mu_);
      statuses_[index] = status;
    });
    platform::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside_ != index + 1) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        return inside_ == index + 1;
      }
    }
    return true;
  }
  // Lets every held request finish; returns their statuses.
  std::vector<int> release() {
    {
      platform::MutexLock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : holders_) t.join();
    holders_.clear();
    platform::MutexLock lock(mu_);
    return statuses_;
  }
  ~DispatchGate() {
    if (!holders_.empty()) release();
  }

 private:
  platform::Mutex mu_;
  std::condition_variable cv_;
  size_t inside_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<int> statuses_ GUARDED_BY(mu_);
  std::vector<std::thread> holders_;  // the test's thread only
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.StatusText.set("{\"Line1\":{\"Status\":\"Ring\"}}");
    state.LocalAddress.set("127.0.0.1");
  }
  // A server answering with `app`, as the host makes it.
  std::unique_ptr<HttpServer> makeServer(const HttpLimits& limits = {}) {
    return std::make_unique<HttpServer>(
        [this](const HttpRequest& request) { return app.handle(request); }, limits);
  }
  // Replaces the server with an active one of the given limits.
  void start(const HttpLimits& limits = {}) {
    server = makeServer(limits);
    server->ClearBindings();
    server->SetDefaultPort(0);
    server->Activate();
    ASSERT_TRUE(server->Active());
    ASSERT_NE(server->BoundPort(), 0);
    state.ServerPort.store(server->BoundPort());
  }
  HttpTestClient client() const { return HttpTestClient(server->BoundPort()); }

  platform::FakeClock clock;
  SharedState state;
  WebApplication app{state, clock};
  std::unique_ptr<HttpServer> server = makeServer();  // declared after app: ends first
};

TEST_F(WebServerTest, AnswersOnIpv4AndIpv6AndClosesAfterEachAnswer) {
  start();
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (hasIpv6Binding(*server)) hosts.push_back("::1");
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    HttpTestClient c(server->BoundPort(), host);
    HttpTestResponse page = c.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.closedByServer);
    EXPECT_EQ(page.header("Connection"), "close");
    EXPECT_TRUE(page.header("Date").has_value());
    EXPECT_NE(
        page.body.find("http://127.0.0.1:" + std::to_string(server->BoundPort()) + "/Dravolin"),
        std::string::npos);
    HttpTestResponse status = c.get("/Dravolin/Pexar/CallerID/GetStatus");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, R"({"result":["{\"Line1\":{\"Status\":\"Ring\"}}"]})");
    HttpTestResponse bearer = c.get("/", "Authorization: Bearer abc\r\n");
    EXPECT_EQ(bearer.status, 401);
    EXPECT_EQ(bearer.body, "Unsupported authorization scheme.");
    EXPECT_EQ(bearer.header("WWW-Authenticate"), "Basic");
    EXPECT_FALSE(bearer.header("Access-Control-Allow-Origin").has_value());
  }
}

TEST_F(WebServerTest, SecondRequestOnTheSameConnectionIsNeverAnswered) {
  start();
  HttpTestResponse r = client().exchange(
      "GET /Dravolin/Pexar/CallerID/GetStatus HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.closedByServer);
  EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << r.raw;
}

TEST_F(WebServerTest, HeadGetsTheHeadOnlyAndContinueIsHonoured) {
  start();
  HttpTestResponse head = client().send("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_GT(std::stoul(head.header("Content-Length").value_or("0")), 1000u);

  auto connection = client().connect();
  connection->sendAll("POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 1000);
  char buffer[64];
  platform::IoResult got = connection->receive(buffer, sizeof buffer, 2000);
  ASSERT_EQ(got.status, platform::IoStatus::Ok);
  EXPECT_EQ(std::string(buffer, got.bytes), "HTTP/1.1 100 Continue\r\n\r\n");
  connection->sendAll("hello", 1000);
  auto [bytes, closed] = testing::readUntilClosed(*connection, 2000);
  EXPECT_EQ(testing::parseHttpResponse(bytes).status, 200);
  EXPECT_TRUE(closed);
}

TEST_F(WebServerTest, ActivationAndDeactivationAreIdempotentAndRebindTheSamePort) {
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->BoundPort(), 0);
  start();
  const uint16_t port = server->BoundPort();
  EXPECT_EQ(server->Bindings().front(), "0.0.0.0:" + std::to_string(port));
  server->Activate();  // already active: nothing happens
  EXPECT_EQ(server->BoundPort(), port);
  EXPECT_EQ(client().get("/").status, 200);

  server->Deactivate();
  server->Deactivate();
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->BoundPort(), 0);
  EXPECT_THROW(platform::connectTcp("127.0.0.1", port, 1000), platform::SocketError);
  EXPECT_FALSE(server->Bindings().empty());
  server->ClearBindings();
  EXPECT_TRUE(server->Bindings().empty());

  // A restart binds the same port again although the last answers' sockets
  // may still be in TIME_WAIT.
  server->SetDefaultPort(port);
  server->Activate();
  EXPECT_EQ(server->BoundPort(), port);
  EXPECT_EQ(HttpTestClient(port).get("/Dravolin/Pexar/CallerID/GetStatus").status, 200);
}

TEST_F(WebServerTest, PortInUseFailsActivationWithTheSocketErrorAndLeavesNothingOpen) {
  start();
  const std::unique_ptr<HttpServer> second = makeServer();
  second->SetDefaultPort(server->BoundPort());
  try {
    second->Activate();
    FAIL() << "activation on a port in use succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(server->BoundPort())), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second->Active());
  EXPECT_EQ(client().get("/").status, 200);  // the first server is untouched

  // Only the IPv6 port taken: the IPv4 socket the activation had opened is
  // closed again, so another program can bind it afterwards.
  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 on this system";
  int on = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(::listen(v6, 1), 0);
  socklen_t length = sizeof a6;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &length);
  const uint16_t taken = ntohs(a6.sin6_port);
  const std::unique_ptr<HttpServer> third = makeServer();
  third->SetDefaultPort(taken);
  EXPECT_THROW(third->Activate(), std::runtime_error);
  EXPECT_FALSE(third->Active());
  int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(taken);
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0) << "IPv4 port left open";
  ::close(v4);
  ::close(v6);
}

TEST_F(WebServerTest, ThirtyThirdConcurrentRequestGets500WithoutCors) {
  DispatchGate gate;
  app.setDispatchHook(gate.hook());
  start();
  for (size_t i = 0; i < kMaxActiveModules; ++i) ASSERT_TRUE(gate.hold(client()));
  HttpTestResponse refused = client().get("/Dravolin/Pexar/CallerID/GetStatus");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "Maximum number of concurrent connections exceeded.  Please try again later");
  EXPECT_FALSE(refused.header("Access-Control-Allow-Origin").has_value());
  for (int s : gate.release()) EXPECT_EQ(s, 200);
  EXPECT_EQ(client().get("/Dravolin/Pexar/CallerID/GetStatus").status, 200);
}

TEST_F(WebServerTest, SlowClientsAreClosedAtTheReadDeadlineWithoutBlockingOthers) {
  HttpLimits limits;
  limits.readTimeoutMs = 300;
  start(limits);
  auto silent = client().connect();
  auto trickling = client().connect();
  auto partial = client().connect();
  partial->sendAll("GET / HTTP/1.1\r\nHost: x\r\n", 1000);
  const auto begin = Steady::now();

  // Others are served while those three hold their connections.
  EXPECT_EQ(client().get("/").status, 200);

  // The deadline is for the whole request, so a byte every 50 ms does not
  // keep the connection open.
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  bool trickleClosed = false;
  for (size_t i = 0; i < request.size() - 1 && msSince(begin) < 3000; ++i) {
    if (trickling->sendAll(request.substr(i, 1), 200).status != platform::IoStatus::Ok) break;
    char b;
    platform::IoResult r = trickling->receive(&b, 1, 50);
    if (r.status == platform::IoStatus::Closed || r.status == platform::IoStatus::Failed) {
      trickleClosed = true;
      break;
    }
  }
  EXPECT_TRUE(trickleClosed);
  for (auto* c : {silent.get(), partial.get()}) {
    auto [bytes, closed] = testing::readUntilClosed(*c, 3000);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(bytes.empty()) << bytes;
  }
  EXPECT_GE(msSince(begin), 250);
  EXPECT_LT(msSince(begin), 3000);
  EXPECT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 0; }, kStateWait));
}

TEST_F(WebServerTest, WorkersGrowWhileAllAreHeldAndShrinkBackWhenIdle) {
  HttpLimits limits;
  limits.readTimeoutMs = 400;
  limits.idleWorkerExitMs = 100;
  start(limits);
  const size_t kept = limits.keepIdleWorkers;
  ASSERT_EQ(server->WorkerCount(), kept);

  // More clients that stop halfway through their request than workers:
  // each holds the worker that read its start until the read deadline, so
  // the rest are taken only by new workers.
  const auto begin = Steady::now();
  std::vector<std::unique_ptr<platform::TcpConnection>> silent;
  for (size_t i = 0; i < kept + 2; ++i) {
    silent.push_back(client().connect());
    silent.back()->sendAll("GET / HTTP/1.1\r\n", 1000);
  }
  ASSERT_TRUE(
      testing::waitFor([&] { return server->OpenConnectionCount() == kept + 2; }, kStateWait));
  EXPECT_EQ(client().get("/").status, 200);
  EXPECT_LT(msSince(begin), 300) << "served only after the held workers were freed";
  EXPECT_GE(server->WorkerCount(), kept + 3);

  for (auto& c : silent) EXPECT_TRUE(testing::readUntilClosed(*c, 3000).second);
  // The extra workers end after their idle time; the kept ones stay.
  EXPECT_TRUE(testing::waitFor([&] { return server->WorkerCount() == kept; }, kStateWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * limits.idleWorkerExitMs));
  EXPECT_EQ(server->WorkerCount(), kept);
  EXPECT_EQ(client().get("/Dravolin/Pexar/CallerID/GetStatus").status, 200);
}

TEST_F(WebServerTest, ClientsThatSendNothingYetHoldNoWorkerAndAreClosedAtTheirDeadline) {
  HttpLimits limits;
  limits.readTimeoutMs = 400;
  start(limits);
  const size_t kept = limits.keepIdleWorkers;
  const auto begin = Steady::now();
  std::vector<std::unique_ptr<platform::TcpConnection>> quiet;
  for (size_t i = 0; i < 2 * kept; ++i) quiet.push_back(client().connect());
  ASSERT_TRUE(
      testing::waitFor([&] { return server->OpenConnectionCount() == 2 * kept; }, kStateWait));
  EXPECT_EQ(client().get("/").status, 200);
  EXPECT_LT(msSince(begin), 300);
  // Nobody waited for them, so no worker had to be added.
  EXPECT_EQ(server->WorkerCount(), kept);

  // One of them sends its request late, but within its deadline: served.
  quiet[0]->sendAll("GET /Dravolin/Pexar/CallerID/GetStatus HTTP/1.1\r\n\r\n", 1000);
  EXPECT_EQ(testing::parseHttpResponse(testing::readUntilClosed(*quiet[0], 3000).first).status,
            200);
  // The rest are closed unanswered once the deadline from their accept passes.
  for (size_t i = 1; i < quiet.size(); ++i) {
    auto [bytes, closed] = testing::readUntilClosed(*quiet[i], 3000);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(bytes.empty()) << bytes;
  }
  EXPECT_GE(msSince(begin), 350);
  EXPECT_LT(msSince(begin), 1500);
  EXPECT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 0; }, kStateWait));
}

TEST_F(WebServerTest, OversizedHeadAndBodyAreAnsweredAndClosed) {
  start();
  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 1025; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  HttpTestResponse lines = client().exchange(manyLines + "\r\n");
  EXPECT_EQ(lines.status, 431);
  EXPECT_TRUE(lines.closedByServer);

  HttpTestResponse longLine =
      client().exchange("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(longLine.status, 431);
  EXPECT_TRUE(longLine.closedByServer);

  // The client goes on sending its body; it still reads the answer.
  HttpTestResponse body = client().exchange(
      "POST /Dravolin/Pexar/CallerID/GetStatus HTTP/1.1\r\nContent-Length: " +
      std::to_string(2 * 1024 * 1024) + "\r\n\r\n" + std::string(256 * 1024, 'b'));
  EXPECT_EQ(body.status, 413);
  EXPECT_TRUE(body.closedByServer);
  EXPECT_FALSE(body.header("Access-Control-Allow-Origin").has_value());

  HttpTestResponse garbage = client().exchange("\x16\x03\x01 hello\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);

  // A body right at the limit is read and answered.
  HttpTestResponse atLimit = client().exchange(
      "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1024 * 1024, 'c'));
  EXPECT_EQ(atLimit.status, 200);
}

// Every answer that goes out is counted by its status, refusals of the
// request reader included; a connection that never sent a request is not.
TEST_F(WebServerTest, EveryAnswerIsCountedByItsStatus) {
  Metrics metrics;
  server = std::make_unique<HttpServer>(
      [this](const HttpRequest& request) { return app.handle(request); }, HttpLimits{}, &metrics);
  server->SetDefaultPort(0);
  server->Activate();
  const std::pair<std::string, int> cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 200},
      {"GET /Dravolin/Pexar/CallerID/GetStatus HTTP/1.1\r\n\r\n", 200},
      {"\x16\x03\x01 hello\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const auto& [request, status] : cases) EXPECT_EQ(client().exchange(request).status, status);
  client().connect().reset();  // sends nothing
  ASSERT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 0; }));
  EXPECT_EQ(metrics.httpAnswers(200), 2u);
  EXPECT_EQ(metrics.httpAnswers(400), 1u);
  EXPECT_EQ(metrics.httpAnswers(431), 1u);
  EXPECT_EQ(metrics.httpAnswers(505), 1u);
  EXPECT_EQ(metrics.httpAnswers(0), 0u);
  server.reset();  // before the counters go
}

// At the cap, a new connection takes the place of the oldest one that has
// sent nothing; the others are still served.
TEST_F(WebServerTest, AtTheCapTheOldestIdleConnectionGivesWay) {
  HttpLimits limits;
  limits.maxOpenConnections = 4;
  start(limits);
  std::vector<std::unique_ptr<platform::TcpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(client().connect());
    // One at a time, so that "oldest" is well defined.
    ASSERT_TRUE(testing::waitFor(
        [&] { return server->OpenConnectionCount() == static_cast<size_t>(i + 1); }, kStateWait));
  }

  const auto begin = Steady::now();
  HttpTestResponse newcomer = client().get("/Dravolin/Pexar/CallerID/GetStatus");
  EXPECT_EQ(newcomer.status, 200);
  EXPECT_LT(msSince(begin), 2000);  // far below the 10 s read time-out

  auto [bytes, closed] = testing::readUntilClosed(*held[0], 2000);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(bytes.empty());
  for (size_t i = 1; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    held[i]->sendAll("GET /Dravolin/Pexar/CallerID/GetStatus HTTP/1.1\r\n\r\n", 1000);
    auto [answer, done] = testing::readUntilClosed(*held[i], 3000);
    EXPECT_EQ(testing::parseHttpResponse(answer).status, 200);
  }
  EXPECT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 0; }, kStateWait));
}

// When every open connection has sent its request, none gives way: a
// connection beyond the cap is closed at once, unread.
TEST_F(WebServerTest, AtTheCapWithNoIdleConnectionTheNewOneIsClosed) {
  DispatchGate gate;
  app.setDispatchHook(gate.hook());
  HttpLimits limits;
  limits.maxOpenConnections = 2;
  start(limits);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(gate.hold(client()));
  const auto begin = Steady::now();
  auto extra = client().connect();
  auto [bytes, closed] = testing::readUntilClosed(*extra, 3000);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(bytes.empty());
  EXPECT_LT(msSince(begin), 2000);
  EXPECT_EQ(gate.release(), (std::vector<int>{200, 200}));
  EXPECT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 0; }, kStateWait));
}

// A client holding more idle connections than the cap, with the production
// limits, cannot keep others out.
TEST_F(WebServerTest, IdleConnectionsBeyondTheCapDoNotLockOthersOut) {
  start();
  const size_t cap = HttpLimits{}.maxOpenConnections;
  std::vector<std::unique_ptr<platform::TcpConnection>> idle;
  for (size_t i = 0; i < 300; ++i) {
    idle.push_back(client().connect());
    // Paced by the server's accepts, so that a burst of connects does not
    // overflow the listen backlog of 15 and wait for the client's SYN retry.
    testing::waitFor([&] { return server->OpenConnectionCount() >= std::min(i + 1, cap); },
                     kStateWait);
  }
  int answered = 0;
  for (int i = 0; i < 50; ++i)
    answered += client().get("/Dravolin/Pexar/CallerID/GetStatus").status == 200;
  EXPECT_EQ(answered, 50);
  EXPECT_LE(server->OpenConnectionCount(), cap + HttpLimits{}.maxWorkerThreads);
}

// Clients that send their request head a byte at a time hold every worker;
// the one that has been at it longest gives way to a waiting request.
TEST_F(WebServerTest, WhenEveryWorkerReadsASlowHeadTheOldestGivesWay) {
  HttpLimits limits;
  limits.keepIdleWorkers = 2;
  limits.maxWorkerThreads = 2;
  start(limits);
  std::vector<std::unique_ptr<platform::TcpConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(client().connect());
    slow.back()->sendAll("GET / HTTP/1.1\r\n", 1000);
    ASSERT_TRUE(testing::waitFor(
        [&] { return server->OpenConnectionCount() == static_cast<size_t>(i + 1); }, kStateWait));
  }
  const auto begin = Steady::now();
  EXPECT_EQ(client().get("/Dravolin/Pexar/CallerID/GetStatus").status, 200);
  EXPECT_LT(msSince(begin), 2000);  // far below the 10 s read time-out
  auto [bytes, closed] = testing::readUntilClosed(*slow[0], 2000);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(WebServerTest, DeactivateClosesWaitingConnectionsPromptly) {
  start();  // the production 10 s read time-out
  std::vector<std::unique_ptr<platform::TcpConnection>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(client().connect());
  waiting[0]->sendAll("GET / HTTP/1.1\r\n", 1000);
  ASSERT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 3; }, kStateWait));
  const auto begin = Steady::now();
  server->Deactivate();
  EXPECT_LT(msSince(begin), 2000);
  for (auto& c : waiting) {
    auto [bytes, closed] = testing::readUntilClosed(*c, 2000);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(server->WorkerCount(), 0u);
}

TEST_F(WebServerTest, ManyClientsAtOnceAllGetTheirAnswers) {
  start();
  // Kept within the listen backlog (15) so that no connect waits for a SYN
  // retry; the workers still serve them all at once.
  constexpr int kClients = 12;
  constexpr int kRequestsEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kRequestsEach; ++j) {
        const bool rest = (i + j) % 2 == 0;
        HttpTestResponse r = client().get(rest ? "/Dravolin/Pexar/CallerID/GetStatus" : "/");
        const bool ok = r.status == 200 && r.closedByServer &&
                        (rest ? r.body == R"({"result":["{\"Line1\":{\"Status\":\"Ring\"}}"]})"
                              : r.body.find("</html>") != std::string::npos);
        if (ok) ++good;
      }
    });
  }
  // The monitor replaces the text meanwhile; readers see old or new whole.
  for (int k = 0; k < 200; ++k) state.StatusText.set("{\"Line1\":{\"Status\":\"Ring\"}}");
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  EXPECT_LE(server->WorkerCount(), HttpLimits{}.maxWorkerThreads);
  EXPECT_TRUE(testing::waitFor([&] { return server->OpenConnectionCount() == 0; }, kStateWait));
}

}  // namespace
}  // namespace callerid
