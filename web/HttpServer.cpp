/*
 * Owns the listener's life cycle and hands each accepted socket to a fresh HttpConnection on a
 * pool worker. Control calls take controlMu_, while Active and BoundPort read atomics and need no
 * lock. Activate publishes its state only after both the listener and the pool have started.
 */
#include "web/HttpServer.h"

#include <utility>

namespace callerid {

HttpServer::HttpServer(Handler handler, const HttpLimits& limits, Metrics* metrics)
    : handler_(std::move(handler)),
      limits_(limits),
      metrics_(metrics),
      pool_(limits_,
            [this](platform::TcpConnection& connection, AcceptorPool::Steady::time_point acceptedAt,
                   bool mayPark, AcceptorPool::Serving& serving) {
              // The lambda captures this and reads limits_, handler_ and metrics_. Those are built
              // before pool_, and they outlive its threads because the destructor stops the pool
              // first.
              return HttpConnection(connection, acceptedAt, limits_, handler_, metrics_)
                  .serve(mayPark, serving);
            }) {}

HttpServer::~HttpServer() { Deactivate(); }

void HttpServer::ClearBindings() {
  platform::MutexLock control(controlMu_);
  if (!active_.load()) bindings_.clear();
}

void HttpServer::SetDefaultPort(uint16_t port) {
  platform::MutexLock control(controlMu_);
  defaultPort_ = port;
}

uint16_t HttpServer::DefaultPort() const {
  platform::MutexLock control(controlMu_);
  return defaultPort_;
}

bool HttpServer::Active() const { return active_.load(); }

uint16_t HttpServer::BoundPort() const { return boundPort_.load(); }

std::vector<std::string> HttpServer::Bindings() const {
  platform::MutexLock control(controlMu_);
  return bindings_;
}

size_t HttpServer::OpenConnectionCount() { return pool_.openConnections(); }

size_t HttpServer::WorkerCount() { return pool_.workerCount(); }

void HttpServer::Activate() {
  platform::MutexLock control(controlMu_);
  if (active_.load()) return;
  // SocketError is a std::runtime_error whose text names the address and
  // the system's error; the listener has closed what it opened.
  std::unique_ptr<platform::TcpListener> listener =
      platform::TcpListener::open(defaultPort_, kListenBacklog);
  // Addresses and port are read before the listener is moved into the pool. If start throws,
  // bindings, port and active stay as they were.
  std::vector<std::string> addresses = listener->boundAddresses();
  const uint16_t port = listener->port();
  pool_.start(std::move(listener));  // throws, having closed it, when no worker can start
  bindings_ = std::move(addresses);
  boundPort_.store(port);
  active_.store(true);
}

void HttpServer::Deactivate() {
  platform::MutexLock control(controlMu_);
  if (!active_.load()) return;
  // stop returns once the work on open connections has ended, so the port reads 0 only after no
  // request is being served.
  pool_.stop();
  boundPort_.store(0);
  active_.store(false);
}

}  // namespace callerid
