#pragma once
// The event stream's clients: one thread that sends every client the
// published texts (StatusText as "status", CallHistoryText as "history")
// once when it joins and again each time one of them changes, and a
// comment line as a heartbeat.
//
// The monitor's part is PublicationSignal::notify (a counter and a wake-up);
// the hub thread picks the texts up itself, so no socket is ever written on
// the monitor's thread. A client whose socket does not take an event within
// sendTimeoutMs is dropped; the others wait at most that long for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "service/core/SharedState.h"

namespace callerid {

struct SseLimits {
  size_t maxClients = 64;
  int64_t heartbeatMs = 15000;
  int64_t sendTimeoutMs = 200;
  // The reconnection delay suggested to clients ("retry:").
  int64_t retryMs = 3000;
  // How often clients that went away are looked for between events.
  int64_t reapEveryMs = 1000;
};

class SseHub {
 public:
  SseHub(SharedState& state, const SseLimits& limits);
  // Stops first.
  ~SseHub();
  SseHub(const SseHub&) = delete;
  SseHub& operator=(const SseHub&) = delete;

  void start();
  // Ends the thread and closes every client. Idempotent.
  void stop();

  // Any thread. Takes a client whose response head has been sent; the hub
  // sends the retry hint and both texts next. Returns the connection back
  // (nullptr otherwise) when the hub already has maxClients or is stopped.
  std::unique_ptr<platform::TcpConnection> admit(std::unique_ptr<platform::TcpConnection> client)
      EXCLUDES(mu_);
  // Clients admitted and not yet dropped.
  size_t clientCount() const { return count_.load(); }

  // One event's bytes: "event: NAME" and one "data:" line per line of the
  // text, then a blank line.
  static std::string eventFrame(std::string_view name, std::string_view text);

 private:
  struct Client {
    std::unique_ptr<platform::TcpConnection> connection;
  };
  void run();
  // Sends `bytes` to every client and drops those that do not take them.
  void broadcast(std::vector<Client>& clients, std::string_view bytes);
  void reap(std::vector<Client>& clients);
  bool stopping() const EXCLUDES(mu_);

  SharedState& state_;
  const SseLimits limits_;
  std::atomic<size_t> count_{0};
  mutable platform::Mutex mu_;
  std::vector<Client> incoming_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  platform::Mutex joinMu_;  // serialises stop()'s join
  std::thread thread_ GUARDED_BY(joinMu_);
};

}  // namespace callerid
