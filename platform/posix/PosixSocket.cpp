// BSD sockets backend of platform/Socket.h.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/Socket.h"

namespace callerid::platform {

SocketError::SocketError(const std::string& message, int code_)
    : std::runtime_error(message), code(code_) {}

namespace {

using Steady = std::chrono::steady_clock;

// The one error translator of this backend: context + errno -> SocketError.
SocketError posixError(const std::string& context, int code) {
  return SocketError(context + ": " + std::generic_category().message(code) + " (" +
                         std::to_string(code) + ")",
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
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {IoStatus::Failed, 0, errno};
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

BindOutcome bindListening(int family, uint16_t port, int backlog) {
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
  socklen_t length = 0;
  sockaddr_storage address = wildcard(family, port, length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0) {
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
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

class PosixListener final : public TcpListener {
 public:
  PosixListener(std::vector<int> fds, std::vector<std::string> addresses, uint16_t port, int wakeRead,
                int wakeWrite)
      : fds_(std::move(fds)),
        addresses_(std::move(addresses)),
        port_(port),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite) {}

  ~PosixListener() override {
    closeAll(fds_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  uint16_t port() const override { return port_; }
  std::vector<std::string> boundAddresses() const override { return addresses_; }

  std::unique_ptr<TcpConnection> accept(int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
    std::vector<pollfd> polled;
    for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
    polled.push_back({wakeRead_, POLLIN, 0});
    for (;;) {
      if (stopped_.load()) return nullptr;
      // Under load the next connection is usually waiting already: take it
      // without a poll (the sockets are non-blocking).
      // Start with the other binding each time so that neither starves.
      for (size_t k = 0; k < fds_.size(); ++k) {
        const int fd = fds_[(next_ + k) % fds_.size()];
        int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          next_ = (next_ + k + 1) % fds_.size();
          return std::make_unique<PosixConnection>(accepted);
        }
      }
      for (auto& p : polled) p.revents = 0;
      const int ready = ::poll(polled.data(), polled.size(), timeoutMs < 0 ? -1 : pollTimeout(msUntil(deadline)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw posixError("Could not wait for connections", errno);
      }
      if (ready == 0) return nullptr;
      if (stopped_.load() || polled.back().revents != 0) return nullptr;
      for (size_t i = 0; i + 1 < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        int fd = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_unique<PosixConnection>(fd);
        // Another wake-up took it, or the peer gave up before we got to it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
            errno == EPROTO)
          continue;
        throw posixError("Could not accept a connection", errno);
      }
    }
  }

  void stop() override {
    stopped_.store(true);
    char byte = 1;
    // The pipe is non-blocking: if it is already full, accept is awake anyway.
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &byte, 1);
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> addresses_;
  const uint16_t port_;
  const int wakeRead_;
  const int wakeWrite_;
  std::atomic<bool> stopped_{false};
  size_t next_ = 0;  // binding to try first; used by the accepting thread only
};

}  // namespace

std::unique_ptr<TcpListener> TcpListener::open(uint16_t port, int backlog) {
  // With port 0 the IPv6 socket must take the port the IPv4 one got; another
  // program may hold that port on IPv6 only, so try a few ports.
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    std::vector<int> fds;
    std::vector<std::string> addresses;
    BindOutcome v4 = bindListening(AF_INET, port, backlog);
    if (v4.fd < 0) throw posixError("Could not bind socket on " + describe(AF_INET, port), v4.error);
    fds.push_back(v4.fd);
    const uint16_t actual = localPort(v4.fd);
    addresses.push_back(describe(AF_INET, actual));
    BindOutcome v6 = bindListening(AF_INET6, actual, backlog);
    if (v6.fd >= 0) {
      fds.push_back(v6.fd);
      addresses.push_back(describe(AF_INET6, actual));
    } else if (!v6.familyMissing) {
      closeAll(fds);
      if (v6.error == EADDRINUSE && attempt < attempts) continue;
      throw posixError("Could not bind socket on " + describe(AF_INET6, actual), v6.error);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      int error = errno;
      closeAll(fds);
      throw posixError("Could not create the listener's wake-up pipe", error);
    }
    return std::make_unique<PosixListener>(std::move(fds), std::move(addresses), actual, pipeFds[0],
                                           pipeFds[1]);
  }
}

std::unique_ptr<TcpConnection> connectTcp(const std::string& numericHost, uint16_t port,
                                          int64_t timeoutMs) {
  sockaddr_storage address{};
  socklen_t length = 0;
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
