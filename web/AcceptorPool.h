#pragma once
// The worker machinery of the HTTP server: worker threads that each take a
// connection from the listener themselves and serve it (a connection whose
// request has not arrived yet is parked with the listener and served by
// whichever worker is free when it does), and one watcher that starts more
// workers, up to HttpLimits::maxWorkerThreads, when connections wait while
// every worker is held. Extra workers end after a while without work.
//
// When the server is full (HttpLimits::maxOpenConnections open, or every
// worker held while connections wait), the oldest connection that has not
// sent its whole request head gives way: first the parked ones (they have
// sent nothing), then those a worker is still reading. So clients that
// connect and send nothing, or dribble, cannot lock others out.
//
// The pool knows nothing of HTTP: what a worker does with a connection is
// the Serve function it was made with. start and stop come from one thread
// at a time (the server's control thread); openConnections and workerCount
// from any.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "web/WebLimits.h"

namespace callerid {

class AcceptorPool {
 public:
  using Steady = std::chrono::steady_clock;

  // The connection one worker is serving, as stop() and the eviction of
  // the oldest head reader see it. Set by the worker around each Serve call.
  class Serving {
   public:
    // The whole request head is in (or was refused): from now on this
    // connection no longer gives way when the server is full. Called by
    // Serve, on the worker's thread.
    void headReceived();

   private:
    friend class AcceptorPool;
    void begin(platform::TcpConnection& connection, Steady::time_point acceptedAt);
    void end();
    // Wakes the read or write in progress on the connection, if any.
    void interrupt();
    // When the connection has not sent its whole head: its accept time.
    std::optional<Steady::time_point> readingHeadSince();
    // Interrupts the connection if it is still reading its head (it may
    // have finished meanwhile); true when it did.
    bool evictIfReadingHead();

    // Taken inside the pool's mu_ (the eviction looks at every worker's),
    // never the other way round.
    platform::Mutex mu_;
    platform::TcpConnection* connection_ GUARDED_BY(mu_) = nullptr;  // the one being served
    Steady::time_point acceptedAt_ GUARDED_BY(mu_);                  // of `connection_`
    bool readingHead_ GUARDED_BY(mu_) = false;  // `connection_` has not sent its whole head yet
  };

  enum class ServeResult {
    Ended,      // the connection was served (or lost) and may be closed
    NothingYet  // mayPark was set and nothing has arrived: park it
  };
  // Serves one connection a worker has taken, whose read deadline runs from
  // `acceptedAt`. With `mayPark` it only looks for the first bytes and
  // returns NothingYet, having read nothing, when none are there yet. Calls
  // serving.headReceived() once the request head is in. May throw: the
  // connection is then dropped and the worker goes on. Runs on any number
  // of workers at once.
  using Serve =
      std::function<ServeResult(platform::TcpConnection& connection, Steady::time_point acceptedAt,
                                bool mayPark, Serving& serving)>;

  AcceptorPool(const HttpLimits& limits, Serve serve);
  // Stops first.
  ~AcceptorPool();
  AcceptorPool(const AcceptorPool&) = delete;
  AcceptorPool& operator=(const AcceptorPool&) = delete;

  // Starts the workers that stay, ready before the first connection, and
  // the watcher, on `listener`. Throws std::runtime_error when no worker
  // can start; nothing runs then and the listener is closed.
  // REQUIRES: stopped.
  void start(std::unique_ptr<platform::TcpListener> listener);
  // Stops the listener (which wakes every waiting worker), interrupts every
  // connection being served, joins every thread, closes the parked
  // connections and then the listener. A Serve call in progress finishes
  // first. No-op when stopped. The joins wait for threads that take mu_.
  void stop() EXCLUDES(mu_);

  // Connections accepted and not yet closed.
  size_t openConnections() const { return openConnections_.load(); }
  // Worker threads alive now.
  size_t workerCount();

 private:
  struct Worker {
    std::thread thread;
    Serving serving;
  };
  using WorkerList = std::list<Worker>;
  // How long connections may wait while no worker takes one before one
  // more worker is started; also how often the watcher looks meanwhile.
  static constexpr int64_t kWorkerStartDelayMs = 5;
  // The watcher goes back to sleep once some worker has been free for this
  // long.
  static constexpr int64_t kWatchLingerMs = 100;

  // --- a worker's steps
  void workerLoop(WorkerList::iterator self, std::unique_ptr<platform::TcpAcceptor> acceptor);
  // Waits for the next connection as an idle worker; nullopt when taking
  // failed for a reason that may pass (out of descriptors).
  std::optional<platform::TcpAcceptor::Taken> takeNext(platform::TcpAcceptor& acceptor);
  // A connection taken while stopping is closed unserved.
  void dropWhileStopping(platform::TcpAcceptor::Taken& taken);
  // Counts a new connection as open and finds room for it under the cap;
  // returns when its read deadline runs from. nullopt (the connection
  // closed at once, unread) when it is over the cap and nobody gives way.
  std::optional<Steady::time_point> admit(platform::TcpAcceptor::Taken& taken);
  // Serves the connection, parking it as long as its request has not
  // arrived; closes it once served.
  void serveOrPark(Serving& serving, std::unique_ptr<platform::TcpConnection> connection,
                   Steady::time_point acceptedAt, bool mayPark);
  // One Serve call with `serving` set around it; true when the connection
  // should be parked. Socket I/O and the dispatch never run under mu_.
  bool serveOnce(Serving& serving, platform::TcpConnection& connection,
                 Steady::time_point acceptedAt, bool mayPark) EXCLUDES(mu_);
  // True (and the worker counted as ended) when more than keptWorkers()
  // are alive, so that this one may end.
  bool retire(WorkerList::iterator self);

  // --- who gives way when full
  // Ends the connection that has been reading its request head the longest
  // (it is interrupted; its worker closes it). False when no worker reads a
  // head.
  bool evictOldestHeadReader();
  // A new connection over the cap: the oldest parked or head-reading
  // connection gives way for it. False when none can; the new one is then
  // closed at once.
  bool makeRoom();

  // --- the watcher
  // Workers call this when they were the last one free.
  void wakeWatcher();
  void watchLoop();
  // Looks every kWorkerStartDelayMs while no worker is free; false at stop.
  bool watchWhileBusy();
  // Connections wait and no worker has taken one for kWorkerStartDelayMs.
  bool connectionsStarved();

  // --- starting and ending workers
  // Starts the workers that stay; throws when none runs.
  void startKeptWorkersLocked() REQUIRES(mu_);
  // Starts a worker with its own acceptor; false when none could be started.
  bool startWorker() REQUIRES(mu_);
  void joinExitedWorkersLocked() REQUIRES(mu_);
  // Sets stopping_ and interrupts every connection being served.
  void interruptServing();
  size_t keptWorkers() const { return std::max<size_t>(1, limits_.keepIdleWorkers); }
  size_t liveWorkers() const REQUIRES(mu_) { return workers_.size() - exited_.size(); }

  const HttpLimits limits_;
  const Serve serve_;

  // Set while running; the threads use it from their start until they are
  // joined.
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread watcher_;
  std::unique_ptr<platform::StopSignal> stop_;  // wakes the pauses of workers and watcher

  // Touched by every request, so kept out of mu_.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> idleWorkers_{0};      // workers waiting in accept
  std::atomic<size_t> openConnections_{0};  // accepted and not yet closed
  std::atomic<int64_t> lastTakenNs_{0};     // steady time a worker last took a connection
  std::atomic<bool> watching_{false};       // the watcher is awake or asked to wake

  // Held only to add, retire or join workers and to wake the watcher, never
  // across socket I/O or the dispatch.
  platform::Mutex mu_;
  std::condition_variable watchWanted_;
  WorkerList workers_ GUARDED_BY(mu_);
  std::vector<WorkerList::iterator> exited_
      GUARDED_BY(mu_);  // ended (or ending) workers not yet joined
};

}  // namespace callerid
