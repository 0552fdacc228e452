#pragma once
// The local HTTP/1.1 server (the host's FServer): listens on the IPv4 and,
// where the system has it, the IPv6 wildcard address of one port, reads one
// request per connection, has the handler it was made with answer it and
// closes. It knows nothing of what it serves: the host hands it the web
// application's handle function.
//
// The threads, the parking of connections whose request has not arrived
// yet and who gives way when the server is full are AcceptorPool's
// (web/AcceptorPool.h); one connection is HttpConnection's
// (web/HttpConnection.h). The control calls (ClearBindings, SetDefaultPort,
// Activate, Deactivate) come from one thread at a time (the host's control
// thread); Active, BoundPort, Bindings, OpenConnectionCount and WorkerCount
// from any.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "service/core/Metrics.h"
#include "web/AcceptorPool.h"
#include "web/HttpConnection.h"
#include "web/WebLimits.h"

namespace callerid {

class HttpServer {
 public:
  using Handler = HttpHandler;

  // Created inactive; no socket is opened until Activate. `handler` must
  // stay callable until the server is destroyed. Tests shorten the
  // time-outs and caps with `limits`. `metrics` (may be null; it must
  // outlive the server) counts every answer sent, by status.
  explicit HttpServer(Handler handler, const HttpLimits& limits = {}, Metrics* metrics = nullptr);
  // Deactivates first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Forgets the bindings of the last activation (Bindings() is empty
  // afterwards). No effect while active: the sockets in use stay.
  void ClearBindings();
  // The port the next activation binds; 0 lets the system pick one.
  void SetDefaultPort(uint16_t port);
  uint16_t DefaultPort() const;

  // Binds the wildcard addresses on the default port (backlog 15, Nagle
  // on) and starts accepting. Throws std::runtime_error carrying the socket
  // error text when binding fails; nothing stays open then. No-op when
  // active.
  void Activate();
  // Stops listening, closes the open connections and returns when the
  // work on them has ended. A request inside the handler finishes first.
  // No-op when inactive.
  void Deactivate();
  bool Active() const;

  // The port bound while active (the one the system chose for port 0);
  // 0 while inactive.
  uint16_t BoundPort() const;
  // The addresses of the last activation, for example "0.0.0.0:13647" and
  // "[::]:13647"; empty before the first activation and after ClearBindings.
  std::vector<std::string> Bindings() const;

  // Connections accepted and not yet closed.
  size_t OpenConnectionCount();
  // Worker threads alive now.
  size_t WorkerCount();

 private:
  const Handler handler_;
  const HttpLimits limits_;
  Metrics* const metrics_;

  mutable platform::Mutex controlMu_;  // also serialises the control calls
  uint16_t defaultPort_ GUARDED_BY(controlMu_) = 0;
  std::vector<std::string> bindings_ GUARDED_BY(controlMu_);
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> boundPort_{0};

  // Declared last: its threads use the members above until stop() has
  // joined them.
  AcceptorPool pool_;
};

}  // namespace callerid
