#include "web/HttpServer.h"

#include <algorithm>

namespace callerid {

namespace {

using platform::IoStatus;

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

size_t HttpServer::OpenConnectionCount() {
  std::lock_guard lock(mu_);
  return openConnections_;
}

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
  std::unique_ptr<platform::TcpListener> listener = platform::TcpListener::open(defaultPort_, kListenBacklog);
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  acceptPause_ = std::make_unique<platform::StopSignal>();
  listener_ = std::move(listener);
  {
    // The workers that stay, ready before the first connection.
    std::lock_guard lock(mu_);
    while (liveWorkers() < limits_.keepIdleWorkers && startWorker()) {
    }
  }
  try {
    acceptThread_ = std::thread(&HttpServer::acceptLoop, this);
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    workAvailable_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    exited_.clear();
    listener_.reset();
    throw;
  }
  bindings_ = listener_->boundAddresses();
  boundPort_.store(listener_->port());
  active_.store(true);
}

void HttpServer::Deactivate() {
  std::lock_guard control(controlMu_);
  if (!active_.load()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes every worker that waits for its client; each then ends its
    // connection at once.
    for (platform::TcpConnection* connection : serving_) connection->interrupt();
  }
  workAvailable_.notify_all();
  listener_->stop();
  acceptPause_->signal();
  acceptThread_.join();
  // Only this thread touches the worker list now that the accept thread
  // has ended; the workers themselves only add to exited_ under mu_.
  for (std::thread& worker : workers_) worker.join();
  std::deque<Pending> unserved;
  {
    std::lock_guard lock(mu_);
    workers_.clear();
    exited_.clear();
    unserved.swap(queue_);
    openConnections_ = 0;
  }
  unserved.clear();  // closes connections no worker had taken
  listener_.reset();
  boundPort_.store(0);
  active_.store(false);
}

void HttpServer::acceptLoop() {
  for (;;) {
    // While connections wait, look again soon: if they keep waiting, every
    // worker is held (slow clients, long dispatches) and another is needed.
    int64_t waitMs = -1;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) waitMs = kWorkerStartDelayMs;
    }
    std::unique_ptr<platform::TcpConnection> connection;
    try {
      connection = listener_->accept(waitMs);
    } catch (const platform::SocketError&) {
      // Out of descriptors or a similar passing failure: the pending
      // connection stays queued in the system; try again shortly.
      if (acceptPause_->waitFor(100)) return;
      continue;
    }
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (!exited_.empty()) {
      lock.unlock();
      joinExitedWorkers();
      lock.lock();
    }
    const bool accepted = connection != nullptr;
    if (accepted) {
      if (openConnections_ >= limits_.maxOpenConnections) {
        lock.unlock();
        connection.reset();  // over the cap: closed at once, unread
        continue;
      }
      ++openConnections_;
      queue_.push_back({std::move(connection), Steady::now()});
    }
    // Workers stay few while they keep up: each then finds the next
    // connection without sleeping, and more threads would only take turns
    // on the same cores. One more starts only when connections wait and no
    // worker has taken one for kWorkerStartDelayMs, that is when all of
    // them are held by slow clients or long dispatches.
    const auto stalledSince = std::max(lastTakenAt_, queue_.empty() ? Steady::now() : queue_.front().acceptedAt);
    if (!queue_.empty() && idleWorkers_ == 0 && liveWorkers() < limits_.maxWorkerThreads &&
        (liveWorkers() < limits_.keepIdleWorkers ||
         Steady::now() - stalledSince >= std::chrono::milliseconds(kWorkerStartDelayMs))) {
      if (!startWorker() && liveWorkers() == 0) {
        // No thread can serve it: drop it rather than leave it hanging.
        Pending dropped = std::move(queue_.front());
        queue_.pop_front();
        --openConnections_;
        lock.unlock();
        continue;
      }
    }
    lock.unlock();
    if (accepted) workAvailable_.notify_one();
  }
}

bool HttpServer::startWorker() {
  try {
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    *self = std::thread(&HttpServer::workerLoop, this, self);
    return true;
  } catch (...) {
    if (!workers_.empty() && !workers_.back().joinable()) workers_.pop_back();
    return false;
  }
}

void HttpServer::joinExitedWorkers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it : exited_) {
      ended.push_back(std::move(*it));
      workers_.erase(it);
    }
    exited_.clear();
  }
  for (auto& thread : ended) thread.join();
}

void HttpServer::workerLoop(WorkerList::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idleWorkers_;
    const bool woken = workAvailable_.wait_for(lock, std::chrono::milliseconds(limits_.idleWorkerExitMs),
                                               [this] { return stopping_ || !queue_.empty(); });
    --idleWorkers_;
    if (stopping_) break;
    if (!woken) {
      if (liveWorkers() > limits_.keepIdleWorkers) break;
      continue;
    }
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    lastTakenAt_ = Steady::now();
    serving_.insert(pending.connection.get());
    lock.unlock();
    try {
      serveConnection(*pending.connection, pending.acceptedAt);
    } catch (...) {
      // Out of memory while building an answer: this connection is lost,
      // the server goes on.
    }
    lock.lock();
    serving_.erase(pending.connection.get());
    --openConnections_;
    lock.unlock();
    pending.connection.reset();  // closes the socket outside the lock
    lock.lock();
  }
  exited_.push_back(self);
}

void HttpServer::serveConnection(platform::TcpConnection& connection, Steady::time_point acceptedAt) {
  HttpRequestParser parser(limits_);
  const auto deadline = acceptedAt + std::chrono::milliseconds(limits_.readTimeoutMs);
  char buffer[16 * 1024];
  bool continueSent = false;
  for (;;) {
    const int64_t left = msUntil(deadline);
    // Too slow, closed early, reset or stopping: there is nobody to answer.
    if (left <= 0) return;
    platform::IoResult got = connection.receive(buffer, sizeof buffer, left);
    if (got.status != IoStatus::Ok) return;
    if (parser.feed({buffer, got.bytes}) != HttpRequestParser::State::NeedMore) break;
    if (!continueSent && parser.wantsContinue()) {
      continueSent = true;
      if (connection.sendAll(kContinue, limits_.writeTimeoutMs).status != IoStatus::Ok) return;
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
  if (connection.sendAll(bytes, limits_.writeTimeoutMs).status != IoStatus::Ok) return;
  // Closing with unread input makes the system reset the connection, which
  // can destroy the answer before the client reads it: end our side and
  // drain first. Otherwise the close itself ends the connection in order.
  if (parser.state() == HttpRequestParser::State::Error || parser.extraBytes() > 0) {
    connection.shutdownSend();
    linger(connection);
  }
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
