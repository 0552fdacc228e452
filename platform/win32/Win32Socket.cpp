// Winsock backend of platform/Socket.h.

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace callerid::platform {

SocketError::SocketError(const std::string& message, int code_)
    : std::runtime_error(message), code(code_) {}

namespace {

using Steady = std::chrono::steady_clock;

// Receive waits in slices of this length so that interrupt() is noticed:
// Winsock has no portable way to wake a select() from another thread.
constexpr int64_t kSliceMs = 100;

std::string systemText(int code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
    text.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr,
                        nullptr);
  }
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) {
    // Some systems (Wine among them) have no message text for Winsock codes.
    switch (code) {
      case WSAEADDRINUSE: text = "Address already in use"; break;
      case WSAEADDRNOTAVAIL: text = "Address not available"; break;
      case WSAEACCES: text = "Permission denied"; break;
      case WSAEINVAL: text = "Invalid argument"; break;
      case WSAEMFILE: text = "Too many open sockets"; break;
      case WSAENOBUFS: text = "No buffer space available"; break;
      case WSAECONNREFUSED: text = "Connection refused"; break;
      case WSAECONNRESET: text = "Connection reset by peer"; break;
      case WSAECONNABORTED: text = "Connection aborted"; break;
      case WSAETIMEDOUT: text = "Connection timed out"; break;
      case WSAEAFNOSUPPORT: text = "Address family not supported"; break;
      case WSANOTINITIALISED: text = "Winsock not initialised"; break;
      default: text = "Socket error"; break;
    }
  }
  return text;
}

// The one error translator of this backend: context + WSA code -> SocketError.
SocketError winsockError(const std::string& context, int code) {
  return SocketError(context + ": " + systemText(code) + " (" + std::to_string(code) + ")", code);
}

// Winsock is started once for the process and stays up until it ends.
void startWinsock() {
  static std::once_flag once;
  static int startError = 0;
  std::call_once(once, [] {
    WSADATA data;
    startError = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startError != 0) throw winsockError("Could not start Winsock", startError);
}

int64_t msUntil(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return std::max<int64_t>(0, left.count());
}

// true when `s` became ready for `forWrite` within `ms`; `error` set on failure.
bool waitReady(SOCKET s, bool forWrite, int64_t ms, int& error) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  int ready = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
  if (ready == SOCKET_ERROR) error = WSAGetLastError();
  return ready > 0;
}

// Connections are non-blocking sockets: a read or write is tried first and
// waited for (in slices, so that interrupt() is noticed) only when it would
// block. Under load the request is usually there and the answer fits the
// socket buffer, so most calls need no wait at all; under Wine every socket
// call is a round trip to the server, so the calls saved count.
class Win32Connection final : public TcpConnection {
 public:
  // REQUIRES: `s` is in non-blocking mode.
  explicit Win32Connection(SOCKET s) : s_(s) {}
  ~Win32Connection() override { closesocket(s_); }

  IoResult receive(char* buffer, size_t size, int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (interrupted_.load()) return {IoStatus::Interrupted, 0, 0};
      int n = recv(s_, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
      if (n > 0) return {IoStatus::Ok, static_cast<size_t>(n), 0};
      if (n == 0) return {interrupted_.load() ? IoStatus::Interrupted : IoStatus::Closed, 0, 0};
      const int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK)
        return {interrupted_.load() ? IoStatus::Interrupted : IoStatus::Failed, 0, error};
      if (IoResult waited = waitFor(false, deadline); waited.status != IoStatus::Ok) return waited;
    }
  }

  IoResult sendAll(std::string_view data, int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < data.size()) {
      if (interrupted_.load()) return {IoStatus::Interrupted, sent, 0};
      const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 64 * 1024));
      const int n = send(s_, data.data() + sent, chunk, 0);
      if (n != SOCKET_ERROR) {
        sent += static_cast<size_t>(n);
        continue;
      }
      const int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK) return {IoStatus::Failed, sent, error};
      IoResult waited = waitFor(true, deadline);
      if (waited.status != IoStatus::Ok) return {waited.status, sent, waited.error};
    }
    return {IoStatus::Ok, sent, 0};
  }

  void shutdownSend() override { shutdown(s_, SD_SEND); }

  SOCKET socket() const { return s_; }

  void interrupt() override {
    interrupted_.store(true);
    shutdown(s_, SD_BOTH);
  }

 private:
  // Waits until the socket is ready (Ok), the deadline passes (TimedOut),
  // interrupt() is called or the wait fails.
  IoResult waitFor(bool forWrite, Steady::time_point deadline) {
    for (;;) {
      if (interrupted_.load()) return {IoStatus::Interrupted, 0, 0};
      const int64_t left = msUntil(deadline);
      if (left <= 0) return {IoStatus::TimedOut, 0, 0};
      int error = 0;
      if (waitReady(s_, forWrite, std::min(left, kSliceMs), error)) return {IoStatus::Ok, 0, 0};
      if (error != 0) return {IoStatus::Failed, 0, error};
    }
  }

  const SOCKET s_;
  std::atomic<bool> interrupted_{false};
};

void closeAll(std::vector<SOCKET>& sockets) {
  for (SOCKET s : sockets) closesocket(s);
  sockets.clear();
}

std::string describe(int family, uint16_t port) {
  return (family == AF_INET ? "0.0.0.0:" : "[::]:") + std::to_string(port);
}

void setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  ioctlsocket(s, FIONBIO, &mode);
}

struct BindOutcome {
  SOCKET s = INVALID_SOCKET;
  bool familyMissing = false;
  int error = 0;
};

// A numeric IPv4 or IPv6 address with `port`; throws for any other text.
sockaddr_storage numericAddress(const std::string& numericHost, uint16_t port, int& length) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, numericHost.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, numericHost.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    throw SocketError("Not a numeric address: " + numericHost, WSAEINVAL);
  }
  return address;
}

// `address` null: the family's wildcard address on `port`.
BindOutcome bindListening(int family, uint16_t port, int backlog,
                          const sockaddr_storage* given = nullptr, int givenLength = 0) {
  BindOutcome out;
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    out.error = WSAGetLastError();
    out.familyMissing =
        family == AF_INET6 && (out.error == WSAEAFNOSUPPORT || out.error == WSAEPROTONOSUPPORT);
    return out;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Address reuse stays off: on Windows it would let another program take
  // over a port we are listening on.
  sockaddr_storage address{};
  int length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  } else {
    DWORD on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  }
  if (given) {
    address = *given;
    length = givenLength;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, backlog) != 0) {
    out.error = WSAGetLastError();
    out.familyMissing = family == AF_INET6 && out.error == WSAEADDRNOTAVAIL;
    closesocket(s);
    return out;
  }
  // Accepts are tried whenever the intake looks, whether or not the system
  // said a connection is there, so they must never block.
  setNonBlocking(s, true);
  out.s = s;
  return out;
}

uint16_t localPort(SOCKET s) {
  sockaddr_storage address{};
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A datagram socket on 127.0.0.1 connected to itself: a byte sent to it
// makes it readable, which wakes a WSAPoll that watches it (Winsock can wait
// on sockets only). INVALID_SOCKET when it cannot be made; the intake's
// bounded wait then stands in for the wake-ups.
SOCKET makeWakeSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  setNonBlocking(s, true);
  return s;
}

class Win32Listener;

class Win32Acceptor final : public TcpAcceptor {
 public:
  explicit Win32Acceptor(Win32Listener& listener) : listener_(listener) {}
  Taken take(int64_t timeoutMs) override;

 private:
  Win32Listener& listener_;
};

// One intake thread per listener does all the waiting on sockets: it polls
// the bindings, the parked connections and the wake socket with WSAPoll,
// never for longer than kMaxWaitMs, and after every wait tries to accept on
// each binding until nothing more is pending. So no connection depends on a
// wake-up being delivered (under Wine an accept event selected on a
// listener can stop firing for good). New connections and parked ones that
// are due go to the ready queue, from which the acceptors take them.
//
// Threads: the intake thread (started by open, ended by stop); any number of
// acceptors' threads in take(); park, evictOldestParked and pending from any
// thread. mu_ guards the queue and the parked set; no socket call is made
// under it except the wake-up send.
class Win32Listener final : public TcpListener {
 public:
  Win32Listener(std::vector<SOCKET> bindings, std::vector<std::string> addresses, uint16_t port,
                SOCKET wake)
      : bindings_(std::move(bindings)),
        addresses_(std::move(addresses)),
        port_(port),
        wake_(wake) {}

  // Throws std::system_error when no thread can be started; the destructor
  // then closes what the listener holds.
  void start() {
    MutexLock joining(joinMu_);
    intake_ = std::thread(&Win32Listener::intakeLoop, this);
  }

  ~Win32Listener() override {
    stop();
    closeParked();
    closeAll(bindings_);
    if (wake_ != INVALID_SOCKET) closesocket(wake_);
  }

  uint16_t port() const override { return port_; }
  std::vector<std::string> boundAddresses() const override { return addresses_; }
  std::unique_ptr<TcpAcceptor> acceptor() override {
    return std::make_unique<Win32Acceptor>(*this);
  }

  bool pending() override {
    // The intake moves what the bindings hold into the queue as long as it
    // has room, so a connection waits exactly when the queue is not empty.
    // (The bindings are not polled here: under Wine a second thread polling
    // a listener while the intake waits on it can keep the intake's wait
    // from ever seeing a connection.)
    MutexLock lock(mu_);
    return !ready_.empty();
  }

  void stop() override {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    readyCv_.notify_all();
    wakeIntake();
    MutexLock joining(joinMu_);
    if (intake_.joinable()) intake_.join();
  }

  std::unique_ptr<TcpConnection> park(std::unique_ptr<TcpConnection> connection, int64_t tag,
                                      Steady::time_point deadline) override {
    {
      MutexLock lock(mu_);
      const uint64_t id = nextParkId_++;
      parked_.emplace(id, Parked{std::move(connection), tag, deadline});
      deadlines_.emplace(deadline, id);
    }
    wakeIntake();  // so that its next wait watches this one too
    return nullptr;
  }

  bool evictOldestParked() override {
    {
      MutexLock lock(mu_);
      if (deadlines_.empty()) return false;
      const uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      auto found = parked_.find(id);
      // The intake may be polling its socket right now: it closes it after
      // its wait, so the handle cannot be reused under the poll.
      closing_.push_back(std::move(found->second.connection));
      parked_.erase(found);
    }
    wakeIntake();
    return true;
  }

  size_t closeParked() override {
    std::map<uint64_t, Parked> parked;
    std::deque<TcpAcceptor::Taken> ready;
    std::vector<std::unique_ptr<TcpConnection>> closing;
    {
      MutexLock lock(mu_);
      parked.swap(parked_);
      ready.swap(ready_);
      closing.swap(closing_);
      deadlines_.clear();
      freshInReady_ = 0;
    }
    // Handed-back connections were parked, so they count; fresh ones in the
    // queue were never taken by anyone.
    size_t count = parked.size();
    for (const auto& taken : ready) count += taken.resumed ? 1 : 0;
    return count;  // all closed as the locals go
  }

  TcpAcceptor::Taken take(int64_t timeoutMs) {
    const auto deadline =
        Steady::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
    bool wakeUp = false;
    TcpAcceptor::Taken taken;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (stopped_) return {};
        if (!ready_.empty()) break;
        if (timeoutMs < 0) {
          readyCv_.wait(lock.native());
        } else if (readyCv_.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
                   ready_.empty()) {
          return {};
        }
      }
      taken = std::move(ready_.front());
      ready_.pop_front();
      // The intake stops accepting while the queue holds kReadyLimit fresh
      // connections; let it go on once there is room again.
      if (!taken.resumed) wakeUp = freshInReady_-- == kReadyLimit;
    }
    if (wakeUp) wakeIntake();
    return taken;
  }

 private:
  struct Parked {
    std::unique_ptr<TcpConnection> connection;
    int64_t tag;
    Steady::time_point due;
  };
  // The longest the intake waits before it looks at the bindings again, even
  // when the system said nothing.
  static constexpr int64_t kMaxWaitMs = 100;
  // Fresh connections accepted ahead of the acceptors; beyond this they wait
  // in the system's listen queue, and pending() tells that more work waits.
  static constexpr size_t kReadyLimit = 4;

  void wakeIntake() {
    if (wake_ == INVALID_SOCKET) return;
    const char byte = 1;
    // A full socket buffer means the intake has wake-ups waiting already.
    send(wake_, &byte, 1, 0);
  }

  void drainWake() {
    char buffer[64];
    while (recv(wake_, buffer, sizeof buffer, 0) > 0) {
    }
  }

  // Hands back every parked connection whose deadline has passed, and
  // returns the time until the next one is due (kMaxWaitMs at most).
  int64_t handBackDueLocked() REQUIRES(mu_) {
    const auto now = Steady::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      handBackLocked(id);
    }
    if (deadlines_.empty()) return kMaxWaitMs;
    // Rounded up, so that the wait does not end just before it is due.
    const int64_t dueMs =
        std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - now).count();
    return std::min(kMaxWaitMs, dueMs);
  }

  // REQUIRES: `id` parked. Its deadline entry is the caller's.
  void handBackLocked(uint64_t id) REQUIRES(mu_) {
    auto found = parked_.find(id);
    ready_.push_back({std::move(found->second.connection), true, found->second.tag});
    parked_.erase(found);
    readyCv_.notify_one();
  }

  // Accepts on every binding, in turn, until none has a connection pending
  // or the queue is full.
  void acceptPending() {
    bool any = true;
    while (any) {
      any = false;
      for (SOCKET listening : bindings_) {
        {
          MutexLock lock(mu_);
          if (stopped_ || freshInReady_ >= kReadyLimit) return;
        }
        SOCKET s = ::accept(listening, nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;  // nothing pending, or the peer gave up first
        any = true;
        // The accepted socket inherits the listener's non-blocking mode,
        // which is what connections work with.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        auto connection = std::make_unique<Win32Connection>(s);
        MutexLock lock(mu_);
        ready_.push_back({std::move(connection), false, 0});
        ++freshInReady_;
        readyCv_.notify_one();
      }
    }
  }

  void intakeLoop() {
    // The listeners' thread runs above the others so that a busy machine
    // still takes connections off the listen queue.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    std::vector<WSAPOLLFD> polled;
    std::vector<uint64_t> parkedIds;  // of polled[firstParked...]
    for (;;) {
      std::vector<std::unique_ptr<TcpConnection>> evicted;
      int64_t waitMs = 0;
      bool watchBindings = false;
      polled.clear();
      parkedIds.clear();
      {
        MutexLock lock(mu_);
        if (stopped_) return;
        evicted.swap(closing_);
        waitMs = handBackDueLocked();
        if (wake_ != INVALID_SOCKET) polled.push_back({wake_, POLLRDNORM, 0});
        watchBindings = freshInReady_ < kReadyLimit;
        if (watchBindings)
          for (SOCKET s : bindings_) polled.push_back({s, POLLRDNORM, 0});
        for (const auto& [id, entry] : parked_) {
          polled.push_back(
              {static_cast<Win32Connection&>(*entry.connection).socket(), POLLRDNORM, 0});
          parkedIds.push_back(id);
        }
      }
      evicted.clear();  // closed here, outside any poll
      if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(waitMs)) ==
          SOCKET_ERROR) {
        // Out of resources for the moment: the next round tries again.
        Sleep(10);
      }
      if (wake_ != INVALID_SOCKET && polled.front().revents != 0) drainWake();
      const size_t firstParked = polled.size() - parkedIds.size();
      {
        MutexLock lock(mu_);
        for (size_t i = 0; i < parkedIds.size(); ++i) {
          // Readable, ended by the peer, or failed: the worker finds out which.
          if (polled[firstParked + i].revents == 0) continue;
          auto found = parked_.find(parkedIds[i]);
          if (found == parked_.end()) continue;  // evicted meanwhile
          deadlines_.erase({found->second.due, parkedIds[i]});
          handBackLocked(parkedIds[i]);
        }
      }
      // Whether or not the poll reported them: a wake-up that was lost must
      // not leave connections waiting in the listen queue.
      if (watchBindings) acceptPending();
    }
  }

  std::vector<SOCKET> bindings_;
  std::vector<std::string> addresses_;
  const uint16_t port_;
  const SOCKET wake_;

  Mutex mu_;
  std::condition_variable readyCv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::deque<TcpAcceptor::Taken> ready_ GUARDED_BY(mu_);
  size_t freshInReady_ GUARDED_BY(mu_) = 0;  // entries of ready_ that came from an accept
  std::map<uint64_t, Parked> parked_ GUARDED_BY(mu_);
  std::set<std::pair<Steady::time_point, uint64_t>> deadlines_ GUARDED_BY(mu_);
  // Evicted connections, for the intake to close.
  std::vector<std::unique_ptr<TcpConnection>> closing_ GUARDED_BY(mu_);
  uint64_t nextParkId_ GUARDED_BY(mu_) = 1;

  Mutex joinMu_;  // serialises stop()'s join
  std::thread intake_ GUARDED_BY(joinMu_);
};

TcpAcceptor::Taken Win32Acceptor::take(int64_t timeoutMs) { return listener_.take(timeoutMs); }

}  // namespace

namespace {

// The listener over listening sockets already bound, with its intake
// thread running.
std::unique_ptr<TcpListener> startedListener(std::vector<SOCKET> bindings,
                                             std::vector<std::string> addresses, uint16_t actual) {
  auto listener = std::make_unique<Win32Listener>(std::move(bindings), std::move(addresses), actual,
                                                  makeWakeSocket());
  try {
    listener->start();
  } catch (const std::system_error& e) {
    throw SocketError(std::string("Could not start the listener's thread: ") + e.what(),
                      WSAENOBUFS);
  }
  return listener;
}

}  // namespace

std::unique_ptr<TcpListener> TcpListener::open(uint16_t port, int backlog) {
  startWinsock();
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    std::vector<SOCKET> bindings;
    std::vector<std::string> addresses;
    BindOutcome v4 = bindListening(AF_INET, port, backlog);
    if (v4.s == INVALID_SOCKET)
      throw winsockError("Could not bind socket on " + describe(AF_INET, port), v4.error);
    bindings.push_back(v4.s);
    const uint16_t actual = localPort(v4.s);
    addresses.push_back(describe(AF_INET, actual));
    BindOutcome v6 = bindListening(AF_INET6, actual, backlog);
    if (v6.s != INVALID_SOCKET) {
      bindings.push_back(v6.s);
      addresses.push_back(describe(AF_INET6, actual));
    } else if (!v6.familyMissing) {
      closeAll(bindings);
      if (v6.error == WSAEADDRINUSE && attempt < attempts) continue;
      throw winsockError("Could not bind socket on " + describe(AF_INET6, actual), v6.error);
    }
    return startedListener(std::move(bindings), std::move(addresses), actual);
  }
}

std::unique_ptr<TcpListener> TcpListener::openOn(const std::string& numericHost, uint16_t port,
                                                 int backlog) {
  startWinsock();
  int length = 0;
  const sockaddr_storage address = numericAddress(numericHost, port, length);
  const std::string where =
      address.ss_family == AF_INET6 ? "[" + numericHost + "]:" : numericHost + ":";
  BindOutcome bound = bindListening(address.ss_family, port, backlog, &address, length);
  if (bound.s == INVALID_SOCKET)
    throw winsockError("Could not bind socket on " + where + std::to_string(port), bound.error);
  const uint16_t actual = localPort(bound.s);
  return startedListener({bound.s}, {where + std::to_string(actual)}, actual);
}

std::unique_ptr<TcpConnection> connectTcp(const std::string& numericHost, uint16_t port,
                                          int64_t timeoutMs) {
  startWinsock();
  int length = 0;
  sockaddr_storage address = numericAddress(numericHost, port, length);
  const std::string where = numericHost + " port " + std::to_string(port);
  SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    throw winsockError("Could not create a socket for " + where, WSAGetLastError());
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      int64_t ms = std::max<int64_t>(0, timeoutMs);
      timeval tv;
      tv.tv_sec = static_cast<long>(ms / 1000);
      tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
      int ready = select(0, nullptr, &writable, &failed, &tv);
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready == SOCKET_ERROR) {
        error = WSAGetLastError();
      } else if (FD_ISSET(s, &failed)) {
        int soError = 0;
        int soLength = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &soLength);
        error = soError != 0 ? soError : WSAECONNREFUSED;
      } else {
        error = 0;
      }
    }
    if (error != 0) {
      closesocket(s);
      throw winsockError("Could not connect to " + where, error);
    }
  }
  return std::make_unique<Win32Connection>(s);
}

}  // namespace callerid::platform
