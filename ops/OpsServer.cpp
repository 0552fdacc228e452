/*
 * Runs the opt-in operations HTTP listener: start binds a TcpListener, starts the SseHub and
 * launches worker threads, and each worker loops in work taking connections from its own acceptor.
 * A new connection is first parked with the listener until its request arrives. When it comes
 * back, serve reads and answers it against the deadline set at accept. A GET /events that fits is
 * handed to the hub after its response head; every other request is answered by respond and
 * closed. The shared mutex guards stopping_ and the serving_ list, which stop uses to interrupt
 * connections that are in the middle of a request.
 */
#include "ops/OpsServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "ops/OpsPages.h"

namespace callerid {

namespace {

using platform::IoStatus;
using Steady = std::chrono::steady_clock;

// How long a worker waits for a connection before it looks at the stop.
constexpr int64_t kTakeSliceMs = 500;
// Pause after a failed accept (for example out of descriptors).
constexpr int64_t kAcceptRetryMs = 100;

// Every plain answer goes through here, so each one carries Cache-Control: no-store and defaults
// to UTF-8 plain text.
HttpResponse textAnswer(int status, std::string body,
                        std::string contentType = "text/plain; charset=utf-8") {
  HttpResponse r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  r.setHeader("Cache-Control", "no-store");
  return r;
}

bool isRead(const std::string& method) { return method == "GET" || method == "HEAD"; }

}  // namespace

OpsServer::OpsServer(OpsSources sources, const OpsLimits& limits)
    : sources_(std::move(sources)), limits_(limits), hub_(sources_.state, limits_.events) {}

OpsServer::~OpsServer() { stop(); }

void OpsServer::start(const std::string& numericAddress, uint16_t port) {
  // A second start first releases the previous listener, workers and hub, so a restart needs no
  // separate stop call.
  stop();
  listener_ = platform::TcpListener::openOn(numericAddress, port, 16);
  {
    platform::MutexLock lock(mu_);
    stopping_ = false;
  }
  hub_.start();
  try {
    // At least one worker runs even when requestWorkers is 0. Each worker gets its own acceptor
    // from the same listener.
    for (size_t i = 0; i < std::max<size_t>(1, limits_.requestWorkers); ++i) {
      workers_.emplace_back(
          [this, acceptor = listener_->acceptor(), listener = listener_.get()]() mutable {
            work(std::move(acceptor), *listener);
          });
    }
  } catch (...) {
    // If launching a thread throws, stop joins the workers already started and closes the listener
    // before the error is rethrown, so nothing stays open.
    stop();
    throw;
  }
  // Read back from the listener so that a requested port of 0 reports the port actually bound.
  port_ = listener_->port();
  running_ = true;
}

void OpsServer::stop() {
  {
    platform::MutexLock lock(mu_);
    // Setting stopping_ and interrupting under the same lock that serve takes means a connection
    // is either already listed and cut short here, or serve sees stopping_ and returns.
    stopping_ = true;
    for (platform::TcpConnection* c : serving_) c->interrupt();
  }
  // Stopping the listener ends the pending take calls, so the workers reach their stopping_ check
  // and can be joined.
  if (listener_) listener_->stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Parked connections are closed only after the workers are joined, so none of them can be
  // resumed and served during the shutdown.
  if (listener_) listener_->closeParked();
  parked_ = 0;
  hub_.stop();
  listener_.reset();
  running_ = false;
  port_ = 0;
}

void OpsServer::work(std::unique_ptr<platform::TcpAcceptor> acceptor,
                     platform::TcpListener& listener) {
  while (true) {
    {
      platform::MutexLock lock(mu_);
      // Checked once per take slice, so a worker notices a stop within about kTakeSliceMs at
      // worst.
      if (stopping_) return;
    }
    platform::TcpAcceptor::Taken taken;
    try {
      taken = acceptor->take(kTakeSliceMs);
    } catch (const platform::SocketError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
      continue;
    }
    if (!taken.connection) continue;
    Steady::time_point deadline;
    if (taken.resumed) {
      parked_.fetch_sub(1);
      // The tag given to park is the accept deadline's tick count, so a resumed connection keeps
      // its original deadline. With readTimeoutMs 5000 and 3000 ms spent parked, about 2000 ms
      // remain to read the request.
      deadline = Steady::time_point(Steady::duration(taken.tag));
    } else {
      // Until its request arrives the listener watches the connection, so
      // clients that connect and send nothing hold no worker: health and
      // metrics stay answerable under a flood of idle connections.
      deadline = Steady::now() + std::chrono::milliseconds(limits_.readTimeoutMs);
      taken.connection =
          listener.park(std::move(taken.connection), deadline.time_since_epoch().count(), deadline);
      if (!taken.connection) {
        // Past the bound the oldest idle one gives way.
        if (parked_.fetch_add(1) + 1 > limits_.maxParked && listener.evictOldestParked())
          parked_.fetch_sub(1);
        continue;
      }
      // It cannot be watched (out of descriptors): served here, as it is.
    }
    serve(std::move(taken.connection), deadline);
  }
}

void OpsServer::serve(std::unique_ptr<platform::TcpConnection> connection,
                      Steady::time_point deadline) {
  {
    platform::MutexLock lock(mu_);
    // A stop that has already interrupted the listed connections cannot reach this one, so it is
    // dropped unanswered.
    if (stopping_) return;
    serving_.push_back(connection.get());
  }
  // Removes the pointer from serving_ on every return path, before the connection is destroyed, so
  // stop never interrupts a freed connection. Clearing c turns it off.
  struct Unlist {
    OpsServer& server;
    platform::TcpConnection* c;
    ~Unlist() {
      if (!c) return;
      platform::MutexLock lock(server.mu_);
      std::erase(server.serving_, c);
    }
  } unlist{*this, connection.get()};

  HttpRequestParser parser(HttpLimits{});
  char buffer[4096];
  while (parser.state() == HttpRequestParser::State::NeedMore) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    // The whole request shares one deadline, so a client dribbling bytes cannot hold a worker past
    // readTimeoutMs after accept.
    if (left <= 0) return;
    const platform::IoResult got = connection->receive(buffer, sizeof buffer, left);
    if (got.status != IoStatus::Ok) return;
    parser.feed({buffer, got.bytes});
  }
  if (parser.state() == HttpRequestParser::State::Error) {
    send(*connection, textAnswer(parser.errorStatus(), "Bad request\n"), false);
    return;
  }
  const HttpRequest& request = parser.request();
  if (request.path == "/events" && request.method == "GET") {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n"
        "Date: " +
        httpDate(std::chrono::system_clock::now()) +
        "\r\nServer: " + std::string(HttpResponse::kServerName) + "\r\n\r\n";
    // The count is checked before the head is sent, so a full hub gets an ordinary 503 from
    // respond instead of a stream.
    if (hub_.clientCount() >= limits_.events.maxClients) {
      send(*connection, respond(request), false);  // the refusal
      return;
    }
    if (connection->sendAll(head, limits_.writeTimeoutMs).status != IoStatus::Ok) return;
    {
      platform::MutexLock lock(mu_);
      // Ownership passes to the hub next, so the connection must leave serving_ first. From here
      // on, stop reaches it through hub_.stop, not through the interrupt loop.
      std::erase(serving_, connection.get());
    }
    unlist.c = nullptr;
    // Full after all (another client came first): the head is out, so the
    // returned connection is closed and the stream just ends; the client's
    // reconnection finds room later. A stop meanwhile reaches it in the hub.
    std::unique_ptr<platform::TcpConnection> refused = hub_.admit(std::move(connection));
    return;
  }
  HttpResponse response;
  try {
    response = respond(request);
  } catch (const std::exception& e) {
    // A probe that throws (the outbox's) costs this answer, not the thread.
    response = textAnswer(500, std::string("Internal error: ") + e.what() + "\n");
  }
  // HEAD gets the same headers as GET without the body.
  send(*connection, response, request.method == "HEAD");
}

void OpsServer::send(platform::TcpConnection& connection, const HttpResponse& response,
                     bool headOnly) {
  const std::string bytes =
      response.serialize(httpDate(std::chrono::system_clock::now()), headOnly);
  // The send result is not checked: a failed or timed-out send ends the exchange the same way, and
  // the connection closes when serve returns.
  connection.sendAll(bytes, limits_.writeTimeoutMs);
}

HttpResponse OpsServer::respond(const HttpRequest& request) const {
  const std::string& path = request.path;
  const bool known = path == "/healthz" || path == "/metrics" || path == "/events" || path == "/" ||
                     path == "/openapi.json";
  // Known paths are checked before the method, so an unknown path is a 404 whatever its method.
  if (!known) return textAnswer(404, "Not found: try / for the list of endpoints\n");
  if (path == "/events") {
    if (request.method != "GET") {
      HttpResponse r = textAnswer(405, "Method not allowed: use GET\n");
      r.setHeader("Allow", "GET");
      return r;
    }
    // serve calls respond for a GET /events only when the hub is full, so here a GET always means
    // the refusal.
    return textAnswer(503, "Too many event stream clients\n");
  }
  if (!isRead(request.method)) {
    HttpResponse r = textAnswer(405, "Method not allowed: use GET\n");
    r.setHeader("Allow", "GET, HEAD");
    return r;
  }
  if (path == "/openapi.json")
    return textAnswer(200, std::string(opsApiDescription()), "application/json");
  if (path == "/") return textAnswer(200, std::string(opsIndexPage()), "text/html; charset=utf-8");
  // Only the two pages that show it ask the outbox.
  const std::optional<OutboxStats> outbox =
      sources_.outbox ? sources_.outbox() : std::optional<OutboxStats>();
  if (path == "/healthz") {
    HealthReport report =
        healthReport(sources_.state.metrics, sources_.clock.monotonicMs(), outbox);
    return textAnswer(report.status, std::move(report.body), "application/json");
  }
  MetricsExtras extras;
  extras.nowMs = sources_.clock.monotonicMs();
  extras.outbox = outbox;
  // An empty openConnections source reports 0.
  extras.openConnections = sources_.openConnections ? sources_.openConnections() : 0;
  return textAnswer(200, metricsText(sources_.state.metrics, extras),
                    std::string(kMetricsContentType));
}

}  // namespace callerid
