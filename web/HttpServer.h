#pragma once
// The local HTTP/1.1 server (the host's FServer): listens on the IPv4 and,
// where the system has it, the IPv6 wildcard address of one port, reads one
// request per connection, answers it through WebApplication and closes.
//
// Threads while active: worker threads, each of which takes a connection
// from the listener itself and serves it (a connection whose request has not
// arrived yet is parked with the listener and served by whichever worker is
// free when it does), and one watcher that starts more workers, up to
// HttpLimits::maxWorkerThreads, when connections wait while every worker is
// held. Extra workers end after a while without work.
//
// When the server is full (HttpLimits::maxOpenConnections open, or every
// worker held while connections wait), the oldest connection that has not
// sent its whole request head gives way: first the parked ones (they have
// sent nothing), then those a worker is still reading. So clients that
// connect and send nothing, or dribble, cannot lock others out. The control calls
// (ClearBindings, SetDefaultPort, Activate, Deactivate, SetLimits,
// SetDispatchHook) come from one thread at a time (the host's control
// thread); Active, BoundPort, Bindings and TerminateAllSessions from any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "service/core/SharedState.h"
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

  // Connections accepted and not yet closed.
  size_t OpenConnectionCount();
  // Worker threads alive now.
  size_t WorkerCount();

  // REQUIRES: inactive. Tests shorten the time-outs and caps with these.
  void SetLimits(const HttpLimits& limits);
  void SetDispatchHook(std::function<void(const HttpRequest&)> hook);

  WebApplication& Application() { return app_; }

 private:
  using Steady = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    std::mutex mu;  // guards the three members below
    platform::TcpConnection* connection = nullptr;  // the one being served, for Deactivate
    Steady::time_point acceptedAt;  // of `connection`
    bool readingHead = false;       // `connection` has not sent its whole head yet
  };
  using WorkerList = std::list<Worker>;
  // How long connections may wait while no worker takes one before one
  // more worker is started; also how often the watcher looks meanwhile.
  static constexpr int64_t kWorkerStartDelayMs = 5;
  // The watcher goes back to sleep once some worker has been free for this
  // long.
  static constexpr int64_t kWatchLingerMs = 100;

  void workerLoop(WorkerList::iterator self, std::unique_ptr<platform::TcpAcceptor> acceptor);
  // Reads the request, answers it and ends the connection. With mayPark it
  // only looks for the first bytes and returns true, having read nothing,
  // when none are there yet (the caller parks the connection). Clears
  // me.readingHead once the request head is in.
  bool serveConnection(Worker& me, platform::TcpConnection& connection, Steady::time_point acceptedAt,
                       bool mayPark);
  // Ends the connection that has been reading its request head the longest
  // (it is interrupted; its worker closes it). False when no worker reads a
  // head.
  bool evictOldestHeadReader();
  // A new connection over the cap: the oldest parked or head-reading
  // connection gives way for it. False when none can; the new one is then
  // closed at once.
  bool makeRoom();
  void linger(platform::TcpConnection& connection);
  // Workers call this when they were the last one free.
  void wakeWatcher();
  void watchLoop();
  // Looks every kWorkerStartDelayMs while no worker is free; false at stop.
  bool watchWhileBusy();
  // True (and the worker counted as ended) when more than keepIdleWorkers
  // are alive, so that this one may end.
  bool retire(WorkerList::iterator self);
  // REQUIRES: mu_ held. Starts a worker with its own acceptor; false when
  // none could be started.
  bool startWorker();
  void joinExitedWorkersLocked();  // REQUIRES: mu_ held
  // Ends the watcher and the workers, closes the listener.
  void stopThreads();
  size_t liveWorkers() const { return workers_.size() - exited_.size(); }  // REQUIRES: mu_ held

  WebApplication app_;
  HttpLimits limits_;

  mutable std::mutex controlMu_;  // serialises the control calls; guards defaultPort_, bindings_
  uint16_t defaultPort_ = 0;
  std::vector<std::string> bindings_;
  // Set while active; the threads use it from their start until they are
  // joined.
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread watcher_;
  std::unique_ptr<platform::StopSignal> stop_;  // wakes the pauses of workers and watcher
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> boundPort_{0};

  // Touched by every request, so kept out of mu_.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> idleWorkers_{0};      // workers waiting in accept
  std::atomic<size_t> openConnections_{0};  // accepted and not yet closed
  std::atomic<int64_t> lastTakenNs_{0};     // steady time a worker last took a connection
  std::atomic<bool> watching_{false};       // the watcher is awake or asked to wake

  // Guards the worker lists. Held only to add, retire or join workers and
  // to wake the watcher, never across socket I/O or the dispatch.
  std::mutex mu_;
  std::condition_variable watchWanted_;
  WorkerList workers_;
  std::vector<WorkerList::iterator> exited_;  // ended (or ending) workers not yet joined
};

}  // namespace callerid
