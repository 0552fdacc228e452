// The floor of "one connection per request" on this machine: the least a
// server can do for each GetStatus. Each thread runs one epoll loop that
// accepts, reads until the end of the request head, writes fixed bytes (a
// real answer of ours, captured by bench/http.sh) and closes. No parsing, no
// routing, no Date, no limits: whatever our server spends beyond this is ours.
//
//   http_floor --port P --answer FILE [--threads N] [--mode reuseport|exclusive] [--backlog B]
//
// Threads: two loops per core by default. On this shared two-core machine a
// loop is often preempted (by wrk, by other processes); the connections
// hashed to its queue then wait for it. Four loops answered 20-40 % more
// than two at 64 and 256 connections, eight no more than four.
//
// Prints "listening on 127.0.0.1:P" once every loop is ready; runs until
// SIGTERM or SIGINT. Binds 127.0.0.1 only.
//
// Modes (bench/http.sh uses the default; the other is kept to check it):
//   reuseport  every thread has its own SO_REUSEPORT listener: the kernel
//              spreads connections over the accept queues by hash, so no two
//              threads ever contend for one queue or wake for the same
//              connection. The lowest-cost way the kernel offers.
//   exclusive  one listener shared by every loop with EPOLLEXCLUSIVE: one
//              loop is woken per new connection, but they take from one
//              queue, so accepts can fail with EAGAIN when another got there.
//
// Thread rule: each loop owns its listener (or its registration of the
// shared one), its epoll set and every connection it accepted; nothing is
// shared between threads but the read-only answer.

#include "bench/floor_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int listenOn(uint16_t port, bool reusePort, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    fail("SO_REUSEPORT");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (listen(fd, backlog > 0 ? backlog : 4096) != 0) fail("listen");
  return fd;
}

// What one loop knows about a connection: how far its request head has come
// and how much of the answer is written. Indexed by descriptor.
struct Connection {
  bool open = false;
  floorbench::HeadEnd head;
  size_t written = 0;
};

class Loop {
 public:
  Loop(int listener, const std::string& answer) : listener_(listener), answer_(answer) {}

  void run(bool exclusive) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
    ev.data.fd = listener_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0) fail("epoll_ctl listener");
    epoll_event events[256];
    while (!stopping.load(std::memory_order_relaxed)) {
      int n = epoll_wait(epoll_, events, 256, 200);
      if (n < 0 && errno != EINTR) fail("epoll_wait");
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listener_)
          acceptAll();
        else
          advance(events[i].data.fd);
      }
    }
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN (queue empty or another loop took it), EMFILE: wait for the next wake
      }
      if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(fd + 1024);
      conns_[fd] = Connection{};
      conns_[fd].open = true;
      // The request has usually arrived with the connection: try it at once
      // and register only when it has not.
      if (!advance(fd)) continue;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) finish(fd);
    }
  }

  // Moves a connection on as far as it can go without blocking. Returns
  // true while it is still open and waiting for the network.
  bool advance(int fd) {
    Connection& c = conns_[fd];
    if (!c.open) return false;
    char buf[4096];
    while (!c.head.done()) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return finish(fd);
      c.head.feed(buf, static_cast<size_t>(got));
      if (c.head.tooLong()) return finish(fd);
    }
    while (c.written < answer_.size()) {
      ssize_t put = send(fd, answer_.data() + c.written, answer_.size() - c.written, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        // Registered with EPOLLIN when it had to wait for the request; not
        // registered at all when the whole request came with the accept.
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
          return finish(fd);
        return true;
      }
      if (put <= 0) return finish(fd);
      c.written += static_cast<size_t>(put);
    }
    return finish(fd);
  }

  bool finish(int fd) {
    conns_[fd].open = false;
    close(fd);  // also removes it from the epoll set
    return false;
  }

  int listener_;
  const std::string& answer_;
  int epoll_ = -1;
  std::vector<Connection> conns_ = std::vector<Connection>(4096);
};

}  // namespace

int main(int argc, char** argv) {
  const floorbench::Options options = floorbench::parseOptions(
      argc, argv, "http_floor", 2 * std::max(1u, std::thread::hardware_concurrency()),
      {"reuseport", "exclusive"});
  const std::string& answer = options.answer;
  const unsigned threads = options.threads;
  unsigned port = options.port;

  // Stop on SIGTERM/SIGINT: the handler only sets the flag; every loop
  // looks at it at least every 200 ms.
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping.store(true); };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const bool reusePort = options.mode == "reuseport";
  std::vector<int> listeners;
  for (unsigned t = 0; t < threads; ++t) {
    if (t == 0 || reusePort)
      listeners.push_back(listenOn(static_cast<uint16_t>(port), reusePort, options.backlog));
    if (port == 0) {  // later listeners join the port the first one got
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      getsockname(listeners[0], reinterpret_cast<sockaddr*>(&bound), &len);
      port = ntohs(bound.sin_port);
    }
  }
  std::vector<std::thread> loops;
  for (unsigned t = 0; t < threads; ++t) {
    int listener = listeners[reusePort ? t : 0];
    loops.emplace_back([listener, &answer, reusePort] { Loop(listener, answer).run(!reusePort); });
  }
  std::printf("listening on 127.0.0.1:%u, %u threads, %s, answer %zu bytes\n", port, threads,
              options.mode.c_str(), answer.size());
  std::fflush(stdout);
  for (auto& loop : loops) loop.join();
  for (int fd : listeners) close(fd);
  return 0;
}
