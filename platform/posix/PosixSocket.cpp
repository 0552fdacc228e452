// BSD sockets backend of platform/Socket.h (Linux: the acceptors use epoll).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace callerid::platform {

SocketError::SocketError(const std::string& message, int code_)
    : std::runtime_error(message), code(code_) {}

namespace {

using Steady = std::chrono::steady_clock;

// The one error translator of this backend: context + errno -> SocketError.
SocketError posixError(const std::string& context, int code) {
  return SocketError(
      context + ": " + std::generic_category().message(code) + " (" + std::to_string(code) + ")",
      code);
}

int64_t msUntil(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return std::max<int64_t>(0, left.count());
}

int pollTimeout(int64_t ms) { return static_cast<int>(std::min<int64_t>(ms, INT_MAX)); }

class PosixConnection final : public TcpConnection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { ::close(fd_); }

  IoResult receive(char* buffer, size_t size, int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    // Data is usually there already (a request follows its connect at
    // once), so read first and wait only when there is nothing.
    bool tryFirst = true;
    for (;;) {
      if (interrupted_.load()) return {IoStatus::Interrupted, 0, 0};
      if (tryFirst) {
        tryFirst = false;
        ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n > 0) return {IoStatus::Ok, static_cast<size_t>(n), 0};
        if (n == 0) return {interrupted_.load() ? IoStatus::Interrupted : IoStatus::Closed, 0, 0};
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return {IoStatus::Failed, 0, errno};
        // A caller that only looks (time-out 0) needs no poll to learn that.
        if (timeoutMs <= 0) return {IoStatus::TimedOut, 0, 0};
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, pollTimeout(msUntil(deadline)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return {IoStatus::Failed, 0, errno};
      }
      if (interrupted_.load()) return {IoStatus::Interrupted, 0, 0};
      if (ready == 0) return {IoStatus::TimedOut, 0, 0};
      ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n > 0) return {IoStatus::Ok, static_cast<size_t>(n), 0};
      if (n == 0) return {IoStatus::Closed, 0, 0};
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {IoStatus::Failed, 0, errno};
    }
  }

  IoResult sendAll(std::string_view data, int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < data.size()) {
      if (interrupted_.load()) return {IoStatus::Interrupted, sent, 0};
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, sent, errno};
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, pollTimeout(msUntil(deadline)));
      if (ready < 0 && errno != EINTR) return {IoStatus::Failed, sent, errno};
      if (ready == 0) return {IoStatus::TimedOut, sent, 0};
    }
    return {IoStatus::Ok, sent, 0};
  }

  int fd() const { return fd_; }

  void shutdownSend() override { ::shutdown(fd_, SHUT_WR); }

  void interrupt() override {
    interrupted_.store(true);
    // Wakes a poll in receive or sendAll at once; the descriptor itself is
    // closed only by the destructor, so it cannot be reused under a caller.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  std::atomic<bool> interrupted_{false};
};

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

sockaddr_storage wildcard(int family, uint16_t port, socklen_t& length) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  }
  return address;
}

// A numeric IPv4 or IPv6 address with `port`; throws for any other text.
sockaddr_storage numericAddress(const std::string& numericHost, uint16_t port, socklen_t& length) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, numericHost.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, numericHost.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    throw SocketError("Not a numeric address: " + numericHost, EINVAL);
  }
  return address;
}

std::string describe(int family, uint16_t port) {
  return (family == AF_INET ? "0.0.0.0:" : "[::]:") + std::to_string(port);
}

// Outcome of trying one family: a listening descriptor, or "this system has
// no such family" (IPv6 switched off), or an error.
struct BindOutcome {
  int fd = -1;
  bool familyMissing = false;
  int error = 0;
};

BindOutcome bindListening(const sockaddr_storage& address, socklen_t length, int backlog) {
  const int family = address.ss_family;
  BindOutcome out;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    out.error = errno;
    out.familyMissing = family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
    return out;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    out.error = errno;
    out.familyMissing = family == AF_INET6 && errno == EADDRNOTAVAIL;
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

BindOutcome bindWildcard(int family, uint16_t port, int backlog) {
  socklen_t length = 0;
  const sockaddr_storage address = wildcard(family, port, length);
  return bindListening(address, length, backlog);
}

// Accepts from a listening socket that is non-blocking; nullptr when none
// is waiting or the peer gave up first, SocketError for other failures.
std::unique_ptr<TcpConnection> tryAccept(int listening) {
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return std::make_unique<PosixConnection>(fd);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
      errno == EPROTO)
    return nullptr;
  throw posixError("Could not accept a connection", errno);
}

// One epoll instance per listener holds the listening sockets, the stop
// pipe and the parked connections; every acceptor waits in it with room for
// one event, so a new connection or a parked one turning readable wakes one
// waiter and each wake-up has work. The stop pipe stays readable once
// written, so stopping wakes them all.
class PosixListener;

// epoll keys: listening sockets by index, the stop pipe, parked connections
// by id.
constexpr uint64_t kStopKey = 1u << 20;
constexpr uint64_t kTimerKey = kStopKey + 1;
constexpr uint64_t kFirstParkId = uint64_t{1} << 32;

class PosixAcceptor final : public TcpAcceptor {
 public:
  explicit PosixAcceptor(PosixListener& listener) : listener_(listener) {}
  Taken take(int64_t timeoutMs) override;

 private:
  friend class PosixListener;
  static constexpr int kMaxStreak = 16;

  PosixListener& listener_;
  size_t preferred_ = 0;  // the binding that gave the last connection
  int streak_ = 0;        // connections taken from it in a row
};

class PosixListener final : public TcpListener {
 public:
  PosixListener(std::vector<int> fds, std::vector<std::string> addresses, uint16_t port,
                int wakeRead, int wakeWrite, int epollFd, int timerFd)
      : fds_(std::move(fds)),
        addresses_(std::move(addresses)),
        port_(port),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        epoll_(epollFd),
        timer_(timerFd) {}

  ~PosixListener() override {
    closeParked();
    ::close(epoll_);
    ::close(timer_);
    closeAll(fds_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  uint16_t port() const override { return port_; }
  std::vector<std::string> boundAddresses() const override { return addresses_; }

  std::unique_ptr<TcpAcceptor> acceptor() override {
    return std::make_unique<PosixAcceptor>(*this);
  }

  bool pending() override {
    std::vector<pollfd> polled;
    for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
    return ::poll(polled.data(), polled.size(), 0) > 0;
  }

  void stop() override {
    stopped_.store(true);
    char byte = 1;
    // The pipe is non-blocking and never read: it stays readable, so every
    // acceptor wakes, now and at any later wait.
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &byte, 1);
  }

  std::unique_ptr<TcpConnection> park(std::unique_ptr<TcpConnection> connection, int64_t tag,
                                      Steady::time_point deadline) override {
    const int fd = static_cast<PosixConnection&>(*connection).fd();
    MutexLock lock(parkMu_);
    const uint64_t id = nextParkId_++;
    // Entered before it is watched: a waiter may see it ready at once.
    auto entry = parked_.emplace(id, Parked{std::move(connection), tag, deadline}).first;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      connection = std::move(entry->second.connection);
      parked_.erase(entry);
      return connection;
    }
    deadlines_.emplace(deadline, id);
    parkedCount_.fetch_add(1);
    // One timer stands for the earliest deadline, so that some waiter wakes
    // for it even when every waiter began its wait before this park. Set
    // only when unset; when it fires it is set again for the then earliest.
    if (!timerArmed_) armTimerLocked();
    return nullptr;
  }

  bool evictOldestParked() override {
    std::unique_ptr<TcpConnection> evicted;
    {
      MutexLock lock(parkMu_);
      if (deadlines_.empty()) return false;
      const uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      auto found = parked_.find(id);
      evicted = std::move(found->second.connection);
      parked_.erase(found);
      parkedCount_.fetch_sub(1);
    }
    // Closing removes it from the epoll set; a waiter that was told of it
    // just before finds its id gone and waits again.
    return true;
  }

  size_t closeParked() override {
    std::map<uint64_t, Parked> closing;
    {
      MutexLock lock(parkMu_);
      closing.swap(parked_);
      deadlines_.clear();
      parkedCount_.store(0);
    }
    return closing.size();  // closed as `closing` goes
  }

  TcpAcceptor::Taken take(PosixAcceptor& acceptor, int64_t timeoutMs) {
    const auto deadline =
        Steady::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
    if (stopped_.load()) return {};
    // Under load the next connection is usually waiting already on the
    // binding that gave the last one: take it without a wait (the sockets
    // are non-blocking). After a run of such takes, try the other binding
    // first so that a busy one cannot starve it. While connections are
    // parked, the wait below comes first so that they are not starved.
    if (parkedCount_.load() == 0) {
      if (acceptor.streak_ >= PosixAcceptor::kMaxStreak) {
        acceptor.preferred_ = (acceptor.preferred_ + 1) % fds_.size();
        acceptor.streak_ = 0;
      }
      if (auto connection = tryAccept(fds_[acceptor.preferred_])) {
        ++acceptor.streak_;
        return {std::move(connection), false, 0};
      }
    }
    for (;;) {
      int64_t waitMs = timeoutMs < 0 ? -1 : msUntil(deadline);
      if (parkedCount_.load() > 0) {
        MutexLock lock(parkMu_);
        if (!deadlines_.empty()) {
          const auto [due, id] = *deadlines_.begin();
          const auto now = Steady::now();
          if (due <= now) {
            deadlines_.erase(deadlines_.begin());
            return unpark(id);
          }
          // Rounded up, so that the wait does not end just before it is due.
          const int64_t dueMs = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
          waitMs = waitMs < 0 ? dueMs : std::min(waitMs, dueMs);
        }
      }
      epoll_event event{};
      const int ready = ::epoll_wait(epoll_, &event, 1, waitMs < 0 ? -1 : pollTimeout(waitMs));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw posixError("Could not wait for connections", errno);
      }
      if (stopped_.load()) return {};
      if (ready == 0) {
        if (timeoutMs >= 0 && Steady::now() >= deadline) return {};
        continue;  // a parked connection is due
      }
      const uint64_t key = event.data.u64;
      if (key < fds_.size()) {
        // One waiter at a time is told of a listening socket (one-shot):
        // take one connection, then let the next waiter in at once.
        std::unique_ptr<TcpConnection> connection;
        try {
          connection = tryAccept(fds_[key]);
        } catch (...) {
          rearmListening(key);
          throw;
        }
        rearmListening(key);
        // Another acceptor may have been quicker; then wait again.
        if (connection) {
          acceptor.preferred_ = key;
          acceptor.streak_ = 1;
          return {std::move(connection), false, 0};
        }
      } else if (key == kTimerKey) {
        uint64_t expirations = 0;
        [[maybe_unused]] ssize_t ignored = ::read(timer_, &expirations, sizeof expirations);
        MutexLock lock(parkMu_);
        timerArmed_ = false;
        armTimerLocked();
        // The check at the top of the loop hands back what is due.
      } else if (key >= kFirstParkId) {
        MutexLock lock(parkMu_);
        auto found = parked_.find(key);
        // Absent when it was handed back as due meanwhile.
        if (found != parked_.end()) {
          deadlines_.erase({found->second.due, key});
          return unpark(key);
        }
      }
    }
  }

 private:
  struct Parked {
    std::unique_ptr<TcpConnection> connection;
    int64_t tag;
    Steady::time_point due;
  };

  // Sets the timer to the earliest deadline, if any.
  void armTimerLocked() REQUIRES(parkMu_) {
    if (deadlines_.empty()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadlines_.begin()->first.time_since_epoch())
                        .count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(std::max<int64_t>(0, ns / 1000000000));
    when.it_value.tv_nsec = static_cast<long>(std::max<int64_t>(1, ns % 1000000000));
    // Absolute on CLOCK_MONOTONIC, the clock of steady_clock here.
    timerArmed_ = ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
  }

  void rearmListening(uint64_t index) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fds_[index], &event);
  }

  // REQUIRES: `id` parked and out of deadlines_.
  TcpAcceptor::Taken unpark(uint64_t id) REQUIRES(parkMu_) {
    auto found = parked_.find(id);
    TcpAcceptor::Taken taken{std::move(found->second.connection), true, found->second.tag};
    parked_.erase(found);
    parkedCount_.fetch_sub(1);
    return taken;
  }

  friend class PosixAcceptor;
  std::vector<int> fds_;
  std::vector<std::string> addresses_;
  const uint16_t port_;
  const int wakeRead_;
  const int wakeWrite_;
  const int epoll_;
  std::atomic<bool> stopped_{false};

  // Guards timer_'s setting and the members below. timer_ itself is only
  // read (never set) without it.
  Mutex parkMu_;
  const int timer_;
  bool timerArmed_ GUARDED_BY(parkMu_) = false;
  std::map<uint64_t, Parked> parked_ GUARDED_BY(parkMu_);
  std::set<std::pair<Steady::time_point, uint64_t>> deadlines_ GUARDED_BY(parkMu_);
  uint64_t nextParkId_ GUARDED_BY(parkMu_) = kFirstParkId;
  std::atomic<size_t> parkedCount_{0};  // parked_.size(), read without the lock
};

TcpAcceptor::Taken PosixAcceptor::take(int64_t timeoutMs) {
  return listener_.take(*this, timeoutMs);
}

}  // namespace

namespace {

// The listener over listening sockets already bound: its wake-up pipe,
// timer and wait set. Closes the sockets and throws when these cannot be
// made.
std::unique_ptr<TcpListener> listenerOn(std::vector<int> fds, std::vector<std::string> addresses,
                                        uint16_t actual) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    closeAll(fds);
    throw posixError("Could not create the listener's wake-up pipe", error);
  }
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  int error = epollFd < 0 ? errno : 0;
  const int timerFd =
      error != 0 ? -1 : ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (error == 0 && timerFd < 0) error = errno;
  auto watch = [&](int fd, uint32_t flags, uint64_t key) {
    epoll_event event{};
    event.events = flags;
    event.data.u64 = key;
    if (error == 0 && ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) error = errno;
  };
  // The listening sockets are one-shot: one waiter at a time hears of them.
  for (size_t i = 0; i < fds.size(); ++i) watch(fds[i], EPOLLIN | EPOLLONESHOT, i);
  watch(pipeFds[0], EPOLLIN, kStopKey);
  watch(timerFd, EPOLLIN, kTimerKey);
  if (error != 0) {
    if (epollFd >= 0) ::close(epollFd);
    if (timerFd >= 0) ::close(timerFd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    closeAll(fds);
    throw posixError("Could not create a wait set for connections", error);
  }
  return std::make_unique<PosixListener>(std::move(fds), std::move(addresses), actual, pipeFds[0],
                                         pipeFds[1], epollFd, timerFd);
}

}  // namespace

std::unique_ptr<TcpListener> TcpListener::open(uint16_t port, int backlog) {
  // With port 0 the IPv6 socket must take the port the IPv4 one got; another
  // program may hold that port on IPv6 only, so try a few ports.
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    std::vector<int> fds;
    std::vector<std::string> addresses;
    BindOutcome v4 = bindWildcard(AF_INET, port, backlog);
    if (v4.fd < 0)
      throw posixError("Could not bind socket on " + describe(AF_INET, port), v4.error);
    fds.push_back(v4.fd);
    const uint16_t actual = localPort(v4.fd);
    addresses.push_back(describe(AF_INET, actual));
    BindOutcome v6 = bindWildcard(AF_INET6, actual, backlog);
    if (v6.fd >= 0) {
      fds.push_back(v6.fd);
      addresses.push_back(describe(AF_INET6, actual));
    } else if (!v6.familyMissing) {
      closeAll(fds);
      if (v6.error == EADDRINUSE && attempt < attempts) continue;
      throw posixError("Could not bind socket on " + describe(AF_INET6, actual), v6.error);
    }
    return listenerOn(std::move(fds), std::move(addresses), actual);
  }
}

std::unique_ptr<TcpListener> TcpListener::openOn(const std::string& numericHost, uint16_t port,
                                                 int backlog) {
  socklen_t length = 0;
  const sockaddr_storage address = numericAddress(numericHost, port, length);
  const std::string where =
      address.ss_family == AF_INET6 ? "[" + numericHost + "]:" : numericHost + ":";
  BindOutcome bound = bindListening(address, length, backlog);
  if (bound.fd < 0)
    throw posixError("Could not bind socket on " + where + std::to_string(port), bound.error);
  const uint16_t actual = localPort(bound.fd);
  return listenerOn({bound.fd}, {where + std::to_string(actual)}, actual);
}

std::unique_ptr<TcpConnection> connectTcp(const std::string& numericHost, uint16_t port,
                                          int64_t timeoutMs) {
  socklen_t length = 0;
  sockaddr_storage address = numericAddress(numericHost, port, length);
  const std::string where = numericHost + " port " + std::to_string(port);
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) throw posixError("Could not create a socket for " + where, errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) {
      int error = errno;
      ::close(fd);
      throw posixError("Could not connect to " + where, error);
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, pollTimeout(std::max<int64_t>(0, timeoutMs)));
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (ready <= 0) {
      error = ready == 0 ? ETIMEDOUT : errno;
    } else {
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
    }
    if (error != 0) {
      ::close(fd);
      throw posixError("Could not connect to " + where, error);
    }
  }
  // Back to blocking mode; receive and sendAll do their own waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<PosixConnection>(fd);
}

}  // namespace callerid::platform
