#include "web/HttpServer.h"

#include <algorithm>
#include <stdexcept>

namespace callerid {

namespace {

using platform::IoStatus;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t msUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<int64_t>(0, left.count());
}

// The Date header changes once a second; each worker keeps its own copy.
const std::string& currentHttpDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const int64_t nowSecond =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSecond != second) {
    text = httpDate(now);
    second = nowSecond;
  }
  return text;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

HttpServer::HttpServer(SharedState& state, platform::Clock& clock) : app_(state, clock) {}

HttpServer::~HttpServer() { Deactivate(); }

void HttpServer::ClearBindings() {
  std::lock_guard control(controlMu_);
  if (!active_.load()) bindings_.clear();
}

void HttpServer::SetDefaultPort(uint16_t port) {
  std::lock_guard control(controlMu_);
  defaultPort_ = port;
}

uint16_t HttpServer::DefaultPort() const {
  std::lock_guard control(controlMu_);
  return defaultPort_;
}

bool HttpServer::Active() const { return active_.load(); }

uint16_t HttpServer::BoundPort() const { return boundPort_.load(); }

std::vector<std::string> HttpServer::Bindings() const {
  std::lock_guard control(controlMu_);
  return bindings_;
}

size_t HttpServer::OpenConnectionCount() { return openConnections_.load(); }

size_t HttpServer::WorkerCount() {
  std::lock_guard lock(mu_);
  return liveWorkers();
}

void HttpServer::TerminateAllSessions() { app_.sessions().terminateAll(); }

void HttpServer::SetLimits(const HttpLimits& limits) {
  std::lock_guard control(controlMu_);
  if (!active_.load()) limits_ = limits;
}

void HttpServer::SetDispatchHook(std::function<void(const HttpRequest&)> hook) {
  std::lock_guard control(controlMu_);
  if (!active_.load()) app_.setDispatchHook(std::move(hook));
}

void HttpServer::Activate() {
  std::lock_guard control(controlMu_);
  if (active_.load()) return;
  // SocketError is a std::runtime_error whose text names the address and
  // the system's error; the listener has closed what it opened.
  listener_ = platform::TcpListener::open(defaultPort_, kListenBacklog);
  stop_ = std::make_unique<platform::StopSignal>();
  stopping_.store(false);
  watching_.store(false);
  lastTakenNs_.store(steadyNs());
  try {
    {
      // The workers that stay, ready before the first connection.
      std::lock_guard lock(mu_);
      while (liveWorkers() < std::max<size_t>(1, limits_.keepIdleWorkers)) {
        if (!startWorker()) {
          if (liveWorkers() > 0) break;
          throw std::runtime_error("Could not start a thread for the HTTP server");
        }
      }
    }
    watcher_ = std::thread(&HttpServer::watchLoop, this);
  } catch (...) {
    stopThreads();
    throw;
  }
  bindings_ = listener_->boundAddresses();
  boundPort_.store(listener_->port());
  active_.store(true);
}

void HttpServer::Deactivate() {
  std::lock_guard control(controlMu_);
  if (!active_.load()) return;
  stopThreads();
  boundPort_.store(0);
  active_.store(false);
}

void HttpServer::stopThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_.store(true);
    // Wakes every worker that waits for its client; each then ends its
    // connection at once. A worker that takes a connection after this
    // finds stopping_ set and closes it unserved.
    for (Worker& worker : workers_) {
      std::lock_guard serving(worker.mu);
      if (worker.connection) worker.connection->interrupt();
    }
  }
  watchWanted_.notify_all();
  listener_->stop();  // wakes every acceptor
  stop_->signal();    // and every pause
  if (watcher_.joinable()) watcher_.join();
  // Only this thread changes the worker list now that the watcher has
  // ended; the workers themselves only add to exited_ under mu_.
  for (Worker& worker : workers_) worker.thread.join();
  // The connections still parked were accepted and counted as open.
  openConnections_.fetch_sub(listener_->closeParked());
  {
    std::lock_guard lock(mu_);
    workers_.clear();
    exited_.clear();
  }
  listener_.reset();
}

bool HttpServer::startWorker() {
  joinExitedWorkersLocked();
  try {
    std::unique_ptr<platform::TcpAcceptor> acceptor = listener_->acceptor();
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    try {
      self->thread = std::thread(&HttpServer::workerLoop, this, self, std::move(acceptor));
    } catch (...) {
      workers_.erase(self);
      throw;
    }
    return true;
  } catch (...) {
    // Out of descriptors or threads: the workers already running go on.
    return false;
  }
}

void HttpServer::joinExitedWorkersLocked() {
  // A worker in exited_ has released mu_ for the last time and is only
  // returning, so these joins are brief and cannot wait for mu_.
  for (auto it : exited_) {
    it->thread.join();
    workers_.erase(it);
  }
  exited_.clear();
}

void HttpServer::wakeWatcher() {
  if (watching_.exchange(true)) return;
  std::lock_guard lock(mu_);
  watchWanted_.notify_one();
}

void HttpServer::watchLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    watchWanted_.wait(lock, [this] { return stopping_.load() || watching_.load(); });
    if (stopping_.load()) return;
    lock.unlock();
    if (!watchWhileBusy()) return;
    watching_.store(false);
    // A worker that became the last free one after our last look saw
    // watching_ still set and did not wake us: look again.
    if (idleWorkers_.load() == 0) watching_.store(true);
    lock.lock();
  }
}

bool HttpServer::watchWhileBusy() {
  auto lastBusy = Steady::now();
  for (;;) {
    if (stop_->waitFor(kWorkerStartDelayMs)) return false;
    const auto now = Steady::now();
    if (idleWorkers_.load() > 0) {
      if (now - lastBusy >= std::chrono::milliseconds(kWatchLingerMs)) return true;
      continue;
    }
    lastBusy = now;
    // Workers stay few while they keep up: more threads would only take
    // turns on the same cores. One more starts only when connections wait
    // and no worker has taken one for kWorkerStartDelayMs, that is when all
    // of them are held by slow clients or long dispatches.
    const int64_t sinceTakenNs = steadyNs() - lastTakenNs_.load();
    if (sinceTakenNs < kWorkerStartDelayMs * 1000000 || !listener_->pending()) continue;
    bool full = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_.load()) continue;
      full = liveWorkers() >= limits_.maxWorkerThreads || !startWorker();
    }
    // Every worker is held and no more can start: the client that has been
    // sending its request head the longest gives way to those that wait.
    if (full) evictOldestHeadReader();
  }
}

bool HttpServer::evictOldestHeadReader() {
  std::lock_guard lock(mu_);
  Worker* oldest = nullptr;
  Steady::time_point oldestAt;
  for (Worker& worker : workers_) {
    std::lock_guard serving(worker.mu);
    if (worker.connection && worker.readingHead && (!oldest || worker.acceptedAt < oldestAt)) {
      oldest = &worker;
      oldestAt = worker.acceptedAt;
    }
  }
  if (!oldest) return false;
  std::lock_guard serving(oldest->mu);
  // Still the same connection? It may have finished its head meanwhile.
  if (!oldest->connection || !oldest->readingHead) return false;
  oldest->readingHead = false;  // chosen once
  oldest->connection->interrupt();
  return true;
}

bool HttpServer::makeRoom() {
  if (listener_->evictOldestParked()) {
    openConnections_.fetch_sub(1);
    return true;
  }
  // That connection stays counted until its worker has closed it, so the
  // count may pass the cap by a few for a moment.
  return evictOldestHeadReader();
}

bool HttpServer::retire(WorkerList::iterator self) {
  std::lock_guard lock(mu_);
  if (stopping_.load() || liveWorkers() <= std::max<size_t>(1, limits_.keepIdleWorkers)) return false;
  exited_.push_back(self);
  return true;
}

void HttpServer::workerLoop(WorkerList::iterator self, std::unique_ptr<platform::TcpAcceptor> acceptor) {
  Worker& me = *self;
  for (;;) {
    idleWorkers_.fetch_add(1);
    platform::TcpAcceptor::Taken taken;
    bool failed = false;
    try {
      taken = acceptor->take(limits_.idleWorkerExitMs);
    } catch (const platform::SocketError&) {
      failed = true;
    }
    if (idleWorkers_.fetch_sub(1) == 1) wakeWatcher();
    std::unique_ptr<platform::TcpConnection> connection = std::move(taken.connection);
    if (stopping_.load()) {
      // A parked connection taken now is still counted as open.
      if (connection && taken.resumed) {
        connection.reset();
        openConnections_.fetch_sub(1);
      }
      break;
    }
    if (failed) {
      // Out of descriptors or a similar passing failure: the pending
      // connection stays queued in the system; try again shortly.
      if (stop_->waitFor(100)) break;
      continue;
    }
    if (!connection) {
      if (retire(self)) return;  // counted as ended already
      continue;
    }
    Steady::time_point acceptedAt;
    if (taken.resumed) {
      // Counted as open when it was accepted; its deadline runs from then.
      acceptedAt =
          Steady::time_point(std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(taken.tag)));
    } else {
      acceptedAt = Steady::now();
      lastTakenNs_.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(acceptedAt.time_since_epoch()).count());
      if (openConnections_.fetch_add(1) >= limits_.maxOpenConnections && !makeRoom()) {
        openConnections_.fetch_sub(1);
        continue;  // over the cap and nobody to give way: closed at once, unread
      }
    }
    for (bool mayPark = !taken.resumed;; mayPark = false) {
      {
        std::lock_guard serving(me.mu);
        me.connection = connection.get();
        me.acceptedAt = acceptedAt;
        me.readingHead = true;
      }
      bool park = false;
      if (!stopping_.load()) {
        try {
          park = serveConnection(me, *connection, acceptedAt, mayPark);
        } catch (...) {
          // Out of memory while building an answer: this connection is
          // lost, the server goes on.
        }
      }
      {
        std::lock_guard serving(me.mu);
        me.connection = nullptr;
        me.readingHead = false;
      }
      if (!park) break;
      // Its request has not arrived yet: rather than wait for it here, let
      // the listener watch it and hand it to whichever worker is free once
      // it is readable or its read deadline has passed. It stays counted as
      // open. Parked after Deactivate began, it is closed with the rest.
      // When it cannot be watched it comes back, and is served here.
      const int64_t tag =
          std::chrono::duration_cast<std::chrono::nanoseconds>(acceptedAt.time_since_epoch()).count();
      connection = listener_->park(std::move(connection), tag,
                                   acceptedAt + std::chrono::milliseconds(limits_.readTimeoutMs));
      if (!connection) break;
    }
    if (!connection) continue;  // parked
    connection.reset();
    openConnections_.fetch_sub(1);
  }
  std::lock_guard lock(mu_);
  exited_.push_back(self);
}

bool HttpServer::serveConnection(Worker& me, platform::TcpConnection& connection, Steady::time_point acceptedAt,
                                 bool mayPark) {
  HttpRequestParser parser(limits_);
  const auto deadline = acceptedAt + std::chrono::milliseconds(limits_.readTimeoutMs);
  char buffer[16 * 1024];
  bool continueSent = false;
  bool headSeen = false;
  for (;;) {
    const int64_t left = msUntil(deadline);
    // Too slow, closed early, reset or stopping: there is nobody to answer.
    if (left <= 0) return false;
    platform::IoResult got = connection.receive(buffer, sizeof buffer, mayPark ? 0 : left);
    if (mayPark && got.status == IoStatus::TimedOut) {
      // The client usually sends its request right after its connect; let it
      // run once before giving the connection up to the listener.
      std::this_thread::yield();
      got = connection.receive(buffer, sizeof buffer, 0);
      if (got.status == IoStatus::TimedOut) return true;  // nothing read yet
    }
    mayPark = false;
    if (got.status != IoStatus::Ok) return false;
    const HttpRequestParser::State state = parser.feed({buffer, got.bytes});
    if (!headSeen && (parser.headComplete() || state != HttpRequestParser::State::NeedMore)) {
      headSeen = true;
      std::lock_guard serving(me.mu);
      me.readingHead = false;
    }
    if (state != HttpRequestParser::State::NeedMore) break;
    if (!continueSent && parser.wantsContinue()) {
      continueSent = true;
      if (connection.sendAll(kContinue, limits_.writeTimeoutMs).status != IoStatus::Ok) return false;
    }
  }

  HttpResponse response;
  bool headOnly = false;
  if (parser.state() == HttpRequestParser::State::Error) {
    response.status = parser.errorStatus();
  } else {
    response = app_.handle(parser.request());
    headOnly = parser.request().method == "HEAD";
  }
  const std::string bytes = response.serialize(currentHttpDate(), headOnly);
  if (connection.sendAll(bytes, limits_.writeTimeoutMs).status != IoStatus::Ok) return false;
  // Closing with unread input makes the system reset the connection, which
  // can destroy the answer before the client reads it: end our side and
  // drain first. Otherwise the close itself ends the connection in order.
  if (parser.state() == HttpRequestParser::State::Error || parser.extraBytes() > 0) {
    connection.shutdownSend();
    linger(connection);
  }
  return false;
}

void HttpServer::linger(platform::TcpConnection& connection) {
  const auto deadline = Steady::now() + std::chrono::milliseconds(limits_.lingerMs);
  char buffer[16 * 1024];
  size_t drained = 0;
  while (drained < limits_.lingerBytes) {
    const int64_t left = msUntil(deadline);
    if (left <= 0) return;
    platform::IoResult got = connection.receive(buffer, sizeof buffer, left);
    if (got.status != IoStatus::Ok) return;
    drained += got.bytes;
  }
}

}  // namespace callerid
