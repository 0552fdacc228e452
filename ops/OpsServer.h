#pragma once
// The operations listener: a second, opt-in HTTP listener beside the local
// HTTP server, on its own address and port. It answers
//   GET /healthz       health report (200, or 503 when unhealthy)
//   GET /metrics       counters, Prometheus text format
//   GET /events        Server-Sent Events of the published texts (SseHub)
//   GET /              a short index
//   GET /openapi.json  the API description
// and 404 / 405 otherwise. One request per connection, like the local
// server. It reads only what the other subsystems publish (the texts, the
// Metrics object); it changes nothing they send or log.
//
// Threads: `requestWorkers` workers each take connections from the
// listener and answer them. A connection that has sent nothing is parked
// with the listener until its request arrives, so idle clients hold no
// worker; one that dribbles holds a worker until readTimeoutMs after its
// accept at most. The event stream's clients are handed to the hub's
// thread. start/stop come from one thread at a time (the host's control
// thread); stop and the destructor return once every thread has ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ops/SseHub.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "service/core/Metrics.h"
#include "service/core/SharedState.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace callerid {

struct OpsSources {
  SharedState& state;      // the published texts and the metrics
  platform::Clock& clock;  // the clock the monitor stamps its polls with
  OutboxProbe outbox;      // may be empty: no durable outbox
  // Connections open on the local HTTP server; may be empty (0).
  std::function<size_t()> openConnections;
};

struct OpsLimits {
  size_t requestWorkers = 2;
  // From the accept: the whole request must be in by then.
  int64_t readTimeoutMs = 5000;
  // Connections waiting idle for their request at most; past it the
  // oldest is closed.
  size_t maxParked = 256;
  int64_t writeTimeoutMs = 5000;
  SseLimits events;
};

class OpsServer {
 public:
  explicit OpsServer(OpsSources sources, const OpsLimits& limits = {});
  ~OpsServer();
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // Binds `numericAddress`:`port` (0 picks one) and starts serving. Throws
  // platform::SocketError (nothing stays open then) when it cannot bind.
  // Stops a previous run first.
  void start(const std::string& numericAddress, uint16_t port);
  // Closes the listener and every connection; returns once all threads
  // have ended. Idempotent.
  void stop();

  bool running() const { return running_.load(); }
  uint16_t port() const { return port_.load(); }
  size_t eventClients() const { return hub_.clientCount(); }

  // The answer to one request, for everything but an event stream that is
  // let in: for GET /events it is the refusal sent when the hub is full.
  // Any thread.
  HttpResponse respond(const HttpRequest& request) const;

 private:
  void work(std::unique_ptr<platform::TcpAcceptor> acceptor, platform::TcpListener& listener);
  void serve(std::unique_ptr<platform::TcpConnection> connection,
             std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  void send(platform::TcpConnection& connection, const HttpResponse& response, bool headOnly);

  const OpsSources sources_;
  const OpsLimits limits_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<size_t> parked_{0};  // connections the listener watches for us
  SseHub hub_;
  std::unique_ptr<platform::TcpListener> listener_;  // control thread only
  std::vector<std::thread> workers_;                 // control thread only
  mutable platform::Mutex mu_;
  // Connections being read or answered now, so that stop can cut them short.
  std::vector<platform::TcpConnection*> serving_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace callerid
