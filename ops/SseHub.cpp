/*
 * Hands the published status and history texts to event-stream clients from one hub thread that
 * alone owns the client list. admit queues a connection in incoming_ under the mutex and wakes the
 * thread through the publication signal. Each pass of run takes the queue, sends changed texts to
 * the existing clients, sends retry and both texts to the new ones, sends heartbeats, and reaps
 * closed clients. It then waits for a publication or the next timer. count_ rises in admit and
 * falls whenever a client is dropped, discarded at stop or left over when the thread ends.
 */
#include "ops/SseHub.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace callerid {

namespace {

using Steady = std::chrono::steady_clock;

// Clamped at zero, so a deadline already past reads as due, which is what the == 0 checks in run
// rely on.
int64_t msUntil(Steady::time_point t) {
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(t - Steady::now()).count());
}

// A line starting with a colon is an SSE comment: clients ignore it, but it keeps the connection
// busy.
constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

}  // namespace

SseHub::SseHub(SharedState& state, const SseLimits& limits) : state_(state), limits_(limits) {}

SseHub::~SseHub() { stop(); }

void SseHub::start() {
  // joinMu_ keeps start and stop apart, so a start cannot launch a thread while a stop is still
  // joining the previous one.
  platform::MutexLock join(joinMu_);
  {
    platform::MutexLock lock(mu_);
    if (started_) return;
    started_ = true;
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void SseHub::stop() {
  platform::MutexLock join(joinMu_);
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
    // Queued clients the thread never took are discarded here and uncounted. The thread itself
    // uncounts the ones it holds.
    count_.fetch_sub(incoming_.size());
    incoming_.clear();
  }
  // Wakes the thread out of waitForChange so that it sees stopping_ without waiting for the next
  // timer.
  state_.metrics.publications.wake();
  if (thread_.joinable()) thread_.join();
  platform::MutexLock lock(mu_);
  started_ = false;
}

bool SseHub::stopping() const {
  platform::MutexLock lock(mu_);
  return stopping_;
}

std::unique_ptr<platform::TcpConnection> SseHub::admit(
    std::unique_ptr<platform::TcpConnection> client) {
  {
    platform::MutexLock lock(mu_);
    // A refused client is returned to the caller, which then owns and closes it.
    if (stopping_ || !started_ || count_.load() >= limits_.maxClients) return client;
    count_.fetch_add(1);
    incoming_.push_back(Client{std::move(client)});
  }
  state_.metrics.publications.wake();
  return nullptr;
}

// "a\r\nb" gives "event: N\ndata: a\ndata: b\n\n": the CR at 1 ends "a" and the LF at 2 is skipped
// with it. A text ending in a line break ends with an empty "data: " line, and an empty text gives
// one empty data line.
std::string SseHub::eventFrame(std::string_view name, std::string_view text) {
  std::string out;
  out.reserve(text.size() + name.size() + 32);
  out += "event: ";
  out += name;
  out += '\n';
  // A line break inside the text would end the data field: every line of
  // the text becomes a data line of its own (CR, LF and CR LF alike), which
  // the client joins again with LF.
  size_t start = 0;
  while (true) {
    const size_t end = text.find_first_of("\r\n", start);
    out += "data: ";
    out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

void SseHub::broadcast(std::vector<Client>& clients, std::string_view bytes) {
  std::erase_if(clients, [&](Client& c) {
    // The send timeout bounds how long one slow client can delay the others in a broadcast.
    const platform::IoResult sent = c.connection->sendAll(bytes, limits_.sendTimeoutMs);
    if (sent.status == platform::IoStatus::Ok) return false;
    count_.fetch_sub(1);
    return true;
  });
}

void SseHub::reap(std::vector<Client>& clients) {
  char buffer[512];
  std::erase_if(clients, [&](Client& c) {
    // Whatever a client sends is not read as anything; only its end counts.
    const platform::IoResult got = c.connection->receive(buffer, sizeof buffer, 0);
    if (got.status == platform::IoStatus::Ok || got.status == platform::IoStatus::TimedOut)
      return false;
    count_.fetch_sub(1);
    return true;
  });
}

void SseHub::run() {
  std::vector<Client> clients;
  // The first snapshots are the baseline for the first comparison. Clients always get the full
  // texts when they join, so nothing is missed.
  std::shared_ptr<const std::string> status = state_.StatusText.snapshot();
  std::shared_ptr<const std::string> history = state_.CallHistoryText.snapshot();
  PublicationSignal::Mark seen = state_.metrics.publications.mark();
  auto nextHeartbeat = Steady::now() + std::chrono::milliseconds(limits_.heartbeatMs);
  auto nextReap = Steady::now() + std::chrono::milliseconds(limits_.reapEveryMs);
  const std::string retry = "retry: " + std::to_string(limits_.retryMs) + "\n\n";

  while (!stopping()) {
    std::vector<Client> joined;
    {
      platform::MutexLock lock(mu_);
      joined.swap(incoming_);
    }
    // The texts as they are now, sent to the clients that already had the
    // last ones only when they differ (the monitor republishes unchanged
    // texts many times a second).
    std::shared_ptr<const std::string> newStatus = state_.StatusText.snapshot();
    std::shared_ptr<const std::string> newHistory = state_.CallHistoryText.snapshot();
    std::string changes;
    // The pointer check is cheap. Differing pointers are still compared by content, because
    // republishing unchanged text gives a new snapshot.
    if (newStatus != status && *newStatus != *status) changes += eventFrame("status", *newStatus);
    if (newHistory != history && *newHistory != *history)
      changes += eventFrame("history", *newHistory);
    status = std::move(newStatus);
    history = std::move(newHistory);
    if (!changes.empty()) broadcast(clients, changes);

    // New clients join only after the change broadcast, and their first event already holds the
    // current texts, so they never get the same text twice.
    if (!joined.empty()) {
      const std::string first =
          retry + eventFrame("status", *status) + eventFrame("history", *history);
      broadcast(joined, first);
      for (Client& c : joined) clients.push_back(std::move(c));
    }

    if (msUntil(nextHeartbeat) == 0) {
      broadcast(clients, kHeartbeat);
      nextHeartbeat = Steady::now() + std::chrono::milliseconds(limits_.heartbeatMs);
    }
    if (msUntil(nextReap) == 0) {
      reap(clients);
      nextReap = Steady::now() + std::chrono::milliseconds(limits_.reapEveryMs);
    }
    const int64_t waitMs = std::min(msUntil(nextHeartbeat), msUntil(nextReap));
    // Returns the new mark after a publication, a wake or the timeout, whichever comes first.
    seen = state_.metrics.publications.waitForChange(seen, waitMs);
  }
  count_.fetch_sub(clients.size());
  // The client list is destroyed when run returns; interrupting first cuts short any transfer
  // still in progress.
  for (Client& c : clients) c.connection->interrupt();
}

}  // namespace callerid
