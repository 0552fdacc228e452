#include "web/AcceptorPool.h"

#include <stdexcept>
#include <utility>

namespace callerid {

namespace {

using Steady = AcceptorPool::Steady;

int64_t nsOf(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Steady::time_point timeOfNs(int64_t ns) {
  return Steady::time_point(
      std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(ns)));
}

int64_t steadyNs() { return nsOf(Steady::now()); }

}  // namespace

// --- Serving ----------------------------------------------------------------

void AcceptorPool::Serving::begin(platform::TcpConnection& connection,
                                  Steady::time_point acceptedAt) {
  platform::MutexLock lock(mu_);
  connection_ = &connection;
  acceptedAt_ = acceptedAt;
  readingHead_ = true;
}

void AcceptorPool::Serving::end() {
  platform::MutexLock lock(mu_);
  connection_ = nullptr;
  readingHead_ = false;
}

void AcceptorPool::Serving::headReceived() {
  platform::MutexLock lock(mu_);
  readingHead_ = false;
}

void AcceptorPool::Serving::interrupt() {
  platform::MutexLock lock(mu_);
  if (connection_) connection_->interrupt();
}

std::optional<Steady::time_point> AcceptorPool::Serving::readingHeadSince() {
  platform::MutexLock lock(mu_);
  if (!connection_ || !readingHead_) return std::nullopt;
  return acceptedAt_;
}

bool AcceptorPool::Serving::evictIfReadingHead() {
  platform::MutexLock lock(mu_);
  if (!connection_ || !readingHead_) return false;
  readingHead_ = false;  // chosen once
  connection_->interrupt();
  return true;
}

// --- start and stop ---------------------------------------------------------

AcceptorPool::AcceptorPool(const HttpLimits& limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)) {}

AcceptorPool::~AcceptorPool() { stop(); }

size_t AcceptorPool::workerCount() {
  platform::MutexLock lock(mu_);
  return liveWorkers();
}

void AcceptorPool::start(std::unique_ptr<platform::TcpListener> listener) {
  auto stopSignal = std::make_unique<platform::StopSignal>();  // before anything runs
  listener_ = std::move(listener);
  stop_ = std::move(stopSignal);
  stopping_.store(false);
  watching_.store(false);
  lastTakenNs_.store(steadyNs());
  try {
    {
      platform::MutexLock lock(mu_);
      startKeptWorkersLocked();
    }
    watcher_ = std::thread(&AcceptorPool::watchLoop, this);
  } catch (...) {
    stop();
    throw;
  }
}

void AcceptorPool::startKeptWorkersLocked() {
  while (liveWorkers() < keptWorkers()) {
    if (!startWorker()) {
      if (liveWorkers() > 0) break;
      throw std::runtime_error("Could not start a thread for the HTTP server");
    }
  }
}

void AcceptorPool::stop() {
  if (!listener_) return;
  interruptServing();
  watchWanted_.notify_all();
  listener_->stop();  // wakes every acceptor
  stop_->signal();    // and every pause
  if (watcher_.joinable()) watcher_.join();
  // Only this thread changes the worker list now that the watcher has
  // ended; the workers themselves only add to exited_ under mu_. The joins
  // run without mu_: a worker takes it once more on its way out.
  std::vector<std::thread*> threads;
  {
    platform::MutexLock lock(mu_);
    for (Worker& worker : workers_) threads.push_back(&worker.thread);
  }
  for (std::thread* thread : threads) thread->join();
  // The connections still parked were accepted and counted as open.
  openConnections_.fetch_sub(listener_->closeParked());
  {
    platform::MutexLock lock(mu_);
    workers_.clear();
    exited_.clear();
  }
  listener_.reset();
}

void AcceptorPool::interruptServing() {
  platform::MutexLock lock(mu_);
  stopping_.store(true);
  // Wakes every worker that waits for its client; each then ends its
  // connection at once. A worker that takes a connection after this finds
  // stopping_ set and closes it unserved.
  for (Worker& worker : workers_) worker.serving.interrupt();
}

bool AcceptorPool::startWorker() {
  joinExitedWorkersLocked();
  try {
    std::unique_ptr<platform::TcpAcceptor> acceptor = listener_->acceptor();
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    try {
      self->thread = std::thread(&AcceptorPool::workerLoop, this, self, std::move(acceptor));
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

void AcceptorPool::joinExitedWorkersLocked() {
  // A worker in exited_ has released mu_ for the last time and is only
  // returning, so these joins are brief and cannot wait for mu_.
  for (auto it : exited_) {
    it->thread.join();
    workers_.erase(it);
  }
  exited_.clear();
}

bool AcceptorPool::retire(WorkerList::iterator self) {
  platform::MutexLock lock(mu_);
  if (stopping_.load() || liveWorkers() <= keptWorkers()) return false;
  exited_.push_back(self);
  return true;
}

// --- a worker ---------------------------------------------------------------

void AcceptorPool::workerLoop(WorkerList::iterator self,
                              std::unique_ptr<platform::TcpAcceptor> acceptor) {
  for (;;) {
    std::optional<platform::TcpAcceptor::Taken> taken = takeNext(*acceptor);
    if (stopping_.load()) {
      if (taken) dropWhileStopping(*taken);
      break;
    }
    if (!taken) {
      // Out of descriptors or a similar passing failure: the pending
      // connection stays queued in the system; try again shortly.
      if (stop_->waitFor(100)) break;
      continue;
    }
    if (!taken->connection) {
      if (retire(self)) return;  // counted as ended already
      continue;
    }
    const std::optional<Steady::time_point> acceptedAt = admit(*taken);
    if (!acceptedAt) continue;
    serveOrPark(self->serving, std::move(taken->connection), *acceptedAt, !taken->resumed);
  }
  platform::MutexLock lock(mu_);
  exited_.push_back(self);
}

std::optional<platform::TcpAcceptor::Taken> AcceptorPool::takeNext(
    platform::TcpAcceptor& acceptor) {
  std::optional<platform::TcpAcceptor::Taken> taken;
  idleWorkers_.fetch_add(1);
  try {
    taken = acceptor.take(limits_.idleWorkerExitMs);
  } catch (const platform::SocketError&) {
    taken.reset();
  }
  if (idleWorkers_.fetch_sub(1) == 1) wakeWatcher();
  return taken;
}

void AcceptorPool::dropWhileStopping(platform::TcpAcceptor::Taken& taken) {
  // A parked connection taken now is still counted as open.
  if (taken.connection && taken.resumed) {
    taken.connection.reset();
    openConnections_.fetch_sub(1);
  }
}

std::optional<Steady::time_point> AcceptorPool::admit(platform::TcpAcceptor::Taken& taken) {
  // Handed back from park: counted as open when it was accepted; its
  // deadline runs from then.
  if (taken.resumed) return timeOfNs(taken.tag);
  const Steady::time_point acceptedAt = Steady::now();
  lastTakenNs_.store(nsOf(acceptedAt));
  if (openConnections_.fetch_add(1) >= limits_.maxOpenConnections && !makeRoom()) {
    // Over the cap and nobody to give way: closed at once, unread.
    openConnections_.fetch_sub(1);
    taken.connection.reset();
    return std::nullopt;
  }
  return acceptedAt;
}

void AcceptorPool::serveOrPark(Serving& serving,
                               std::unique_ptr<platform::TcpConnection> connection,
                               Steady::time_point acceptedAt, bool mayPark) {
  while (serveOnce(serving, *connection, acceptedAt, mayPark)) {
    // Its request has not arrived yet: rather than wait for it here, let
    // the listener watch it and hand it to whichever worker is free once
    // it is readable or its read deadline has passed. It stays counted as
    // open. Parked after stop() began, it is closed with the rest. When it
    // cannot be watched it comes back, and is served here.
    connection = listener_->park(std::move(connection), nsOf(acceptedAt),
                                 acceptedAt + std::chrono::milliseconds(limits_.readTimeoutMs));
    if (!connection) return;  // parked
    mayPark = false;
  }
  connection.reset();
  openConnections_.fetch_sub(1);
}

bool AcceptorPool::serveOnce(Serving& serving, platform::TcpConnection& connection,
                             Steady::time_point acceptedAt, bool mayPark) {
  // Set before stopping_ is read: either stop() finds this connection to
  // interrupt, or this worker finds stopping_ set.
  serving.begin(connection, acceptedAt);
  ServeResult result = ServeResult::Ended;
  if (!stopping_.load()) {
    try {
      result = serve_(connection, acceptedAt, mayPark, serving);
    } catch (...) {
      // Out of memory while building an answer: this connection is lost,
      // the server goes on.
    }
  }
  serving.end();
  return result == ServeResult::NothingYet;
}

// --- who gives way when full --------------------------------------------------

bool AcceptorPool::evictOldestHeadReader() {
  platform::MutexLock lock(mu_);
  Serving* oldest = nullptr;
  Steady::time_point oldestAt;
  for (Worker& worker : workers_) {
    const std::optional<Steady::time_point> since = worker.serving.readingHeadSince();
    if (since && (!oldest || *since < oldestAt)) {
      oldest = &worker.serving;
      oldestAt = *since;
    }
  }
  // Still reading its head? It may have finished it meanwhile.
  return oldest && oldest->evictIfReadingHead();
}

bool AcceptorPool::makeRoom() {
  if (listener_->evictOldestParked()) {
    openConnections_.fetch_sub(1);
    return true;
  }
  // That connection stays counted until its worker has closed it, so the
  // count may pass the cap by a few for a moment.
  return evictOldestHeadReader();
}

// --- the watcher --------------------------------------------------------------

void AcceptorPool::wakeWatcher() {
  if (watching_.exchange(true)) return;
  platform::MutexLock lock(mu_);
  watchWanted_.notify_one();
}

void AcceptorPool::watchLoop() {
  platform::MutexLock lock(mu_);
  for (;;) {
    while (!stopping_.load() && !watching_.load()) watchWanted_.wait(lock.native());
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

bool AcceptorPool::watchWhileBusy() {
  auto lastBusy = Steady::now();
  for (;;) {
    if (stop_->waitFor(kWorkerStartDelayMs)) return false;
    const auto now = Steady::now();
    if (idleWorkers_.load() > 0) {
      if (now - lastBusy >= std::chrono::milliseconds(kWatchLingerMs)) return true;
      continue;
    }
    lastBusy = now;
    if (!connectionsStarved()) continue;
    bool full = false;
    {
      platform::MutexLock lock(mu_);
      if (stopping_.load()) continue;
      full = liveWorkers() >= limits_.maxWorkerThreads || !startWorker();
    }
    // Every worker is held and no more can start: the client that has been
    // sending its request head the longest gives way to those that wait.
    if (full) evictOldestHeadReader();
  }
}

bool AcceptorPool::connectionsStarved() {
  // Workers stay few while they keep up: more threads would only take
  // turns on the same cores. One more starts only when connections wait
  // and no worker has taken one for kWorkerStartDelayMs, that is when all
  // of them are held by slow clients or long dispatches.
  const int64_t sinceTakenNs = steadyNs() - lastTakenNs_.load();
  return sinceTakenNs >= kWorkerStartDelayMs * 1000000 && listener_->pending();
}

}  // namespace callerid
