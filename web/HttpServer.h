#pragma once
// The local HTTP/1.1 server (the host's FServer): listens on the IPv4 and,
// where the system has it, the IPv6 wildcard address of one port, reads one
// request per connection, answers it through WebApplication and closes.
//
// Threads: one accept thread while active; worker threads, started on
// demand up to HttpLimits::maxWorkerThreads, serve the accepted
// connections from a queue and end after a while without work. The control
// calls (ClearBindings, SetDefaultPort, Activate, Deactivate, SetLimits,
// SetDispatchHook) come from one thread at a time (the host's control
// thread); Active, BoundPort, Bindings and TerminateAllSessions from any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "service/SharedState.h"
#include "web/WebApplication.h"
#include "web/WebLimits.h"

namespace callerid {

class HttpServer {
 public:
  // Created inactive; no socket is opened until Activate.
  HttpServer(SharedState& state, platform::Clock& clock);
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
  // work on them has ended. The module pool and the REST sessions stay.
  // No-op when inactive.
  void Deactivate();
  bool Active() const;

  // Ends every REST session: each earlier session id is answered 403.
  void TerminateAllSessions();

  // The port bound while active (the one the system chose for port 0);
  // 0 while inactive.
  uint16_t BoundPort() const;
  // The addresses of the last activation, for example "0.0.0.0:13647" and
  // "[::]:13647"; empty before the first activation and after ClearBindings.
  std::vector<std::string> Bindings() const;

  // Connections accepted and not yet closed (queued or being served).
  size_t OpenConnectionCount();
  // Worker threads alive now.
  size_t WorkerCount();

  // REQUIRES: inactive. Tests shorten the time-outs and caps with these.
  void SetLimits(const HttpLimits& limits);
  void SetDispatchHook(std::function<void(const HttpRequest&)> hook);

  WebApplication& Application() { return app_; }

 private:
  using Steady = std::chrono::steady_clock;
  struct Pending {
    std::unique_ptr<platform::TcpConnection> connection;
    Steady::time_point acceptedAt;
  };
  using WorkerList = std::list<std::thread>;
  // How long the oldest queued connection may wait before one more worker
  // is started.
  static constexpr int64_t kWorkerStartDelayMs = 5;

  void acceptLoop();
  void workerLoop(WorkerList::iterator self);
  void serveConnection(platform::TcpConnection& connection, Steady::time_point acceptedAt);
  void linger(platform::TcpConnection& connection);
  // REQUIRES: mu_ held. Starts a worker; false when none could be started.
  bool startWorker();
  void joinExitedWorkers();
  size_t liveWorkers() const { return workers_.size() - exited_.size(); }  // REQUIRES: mu_ held

  WebApplication app_;
  HttpLimits limits_;

  mutable std::mutex controlMu_;  // serialises the control calls; guards defaultPort_, bindings_
  uint16_t defaultPort_ = 0;
  std::vector<std::string> bindings_;
  std::unique_ptr<platform::TcpListener> listener_;  // set while active
  std::thread acceptThread_;
  std::unique_ptr<platform::StopSignal> acceptPause_;  // wakes the accept thread's pause at stop
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> boundPort_{0};

  // Guards everything below. Held only to move connections and workers
  // between the lists, never across socket I/O or the dispatch.
  std::mutex mu_;
  std::condition_variable workAvailable_;
  std::deque<Pending> queue_;
  std::unordered_set<platform::TcpConnection*> serving_;
  size_t openConnections_ = 0;  // queued + being served
  size_t idleWorkers_ = 0;
  Steady::time_point lastTakenAt_;  // when a worker last took a queued connection
  bool stopping_ = false;
  WorkerList workers_;
  std::vector<WorkerList::iterator> exited_;  // ended workers not yet joined
};

}  // namespace callerid
