#pragma once
// TCP sockets for the local HTTP server: a listener on the IPv4 and IPv6
// wildcard addresses of one port, the connections it accepts, and a plain
// outgoing connect (tests and tools use it to talk to the server).
//
// Every call blocks for at most the time-out it is given. Failures of the
// system calls become SocketError, whose text and code come from the one
// error translator of each backend; nothing above this layer reads errno or
// WSAGetLastError.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace callerid::platform {

struct SocketError : std::runtime_error {
  // `code` is the system's error number (errno, or a WSA code on Windows).
  SocketError(const std::string& message, int code);
  int code;
};

enum class IoStatus {
  Ok,           // bytes moved
  Closed,       // the peer ended its side in order (receive only)
  TimedOut,     // nothing (more) moved within the time-out
  Interrupted,  // interrupt() was called
  Failed,       // reset, aborted or another socket error; see `error`
};

struct IoResult {
  IoStatus status = IoStatus::Failed;
  size_t bytes = 0;  // for receive: bytes read; for sendAll: bytes sent
  int error = 0;     // system error number when Failed
};

// One connected TCP socket. The object owns the socket and closes it when
// destroyed. receive, sendAll and shutdownSend are used by one thread at a
// time; interrupt may be called from any thread while they run.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Waits up to `timeoutMs` for data and reads at most `size` bytes.
  virtual IoResult receive(char* buffer, size_t size, int64_t timeoutMs) = 0;
  // Sends every byte of `data`, giving up after `timeoutMs` in total
  // (a peer that stops reading cannot hold the caller for longer).
  virtual IoResult sendAll(std::string_view data, int64_t timeoutMs) = 0;
  // Ends our sending side (FIN); receiving still works.
  virtual void shutdownSend() = 0;
  // Thread-safe: makes the current and every later receive or sendAll
  // return Interrupted promptly (within about 100 ms on Windows, at once
  // elsewhere). The socket stays open until the object is destroyed.
  virtual void interrupt() = 0;
};

// Takes connections from the listener that made it, for the one thread
// that owns it. Any number of threads may each wait in their own acceptor on
// the same listener at once: a new connection goes to exactly one of them.
// Destroy every acceptor before its listener.
class TcpAcceptor {
 public:
  virtual ~TcpAcceptor() = default;

  // A new connection, or one handed back by TcpListener::park.
  struct Taken {
    std::unique_ptr<TcpConnection> connection;  // nullptr: none in time, or stopped
    bool resumed = false;  // handed back from park: readable, or its deadline passed
    int64_t tag = 0;       // the tag given to park
  };
  // Waits up to `timeoutMs` (-1: without limit) for a new connection on any
  // binding or a parked one that is due, and returns it; returns nullptr in
  // `connection` when none came in that time or once the listener's stop()
  // has been called. While any are parked, parked connections that are due
  // are not starved by a steady stream of new ones. Throws SocketError for
  // a failure that may pass (for example out of descriptors); the caller
  // should pause briefly before calling again.
  virtual Taken take(int64_t timeoutMs) = 0;
};

// Listening sockets of one port: the IPv4 wildcard and, where the system
// has IPv6, the IPv6 wildcard (IPv6 only, so the two do not overlap).
//
// Connections whose request has not arrived yet can be parked: the listener
// watches them, so that the thread that accepted one can go on with other
// work instead of waiting for it, and hands each back through some
// acceptor's take() once it is readable or its deadline has passed.
//
// Accepting never depends on the system delivering a wake-up: every wait
// for connections is bounded, and after each one the bindings are tried
// until nothing more is pending.
class TcpListener {
 public:
  virtual ~TcpListener() = default;

  // Binds and listens with `backlog`. Port 0 picks a free port, the same
  // for both families. Address reuse is on for POSIX (so a restart can bind
  // while old connections sit in TIME_WAIT) and off on Windows.
  // Throws SocketError, after closing whatever it had opened, when a socket
  // cannot be created, bound or put into listening state.
  static std::unique_ptr<TcpListener> open(uint16_t port, int backlog);
  // The same on one numeric IPv4 or IPv6 address only (for example
  // "127.0.0.1" or "::1"); boundAddresses() names it ("127.0.0.1:PORT",
  // "[::1]:PORT"). Throws SocketError for a text that is not a numeric
  // address, or when the socket cannot be bound.
  static std::unique_ptr<TcpListener> openOn(const std::string& numericHost, uint16_t port,
                                             int backlog);

  virtual uint16_t port() const = 0;
  // "0.0.0.0:PORT" and, when bound, "[::]:PORT".
  virtual std::vector<std::string> boundAddresses() const = 0;
  // A waiter for connections, for one accepting thread (see TcpAcceptor).
  // Throws SocketError when the system cannot give one more.
  virtual std::unique_ptr<TcpAcceptor> acceptor() = 0;
  // Thread-safe and never blocks: true when a connection waits to be
  // taken now.
  virtual bool pending() = 0;
  // Thread-safe: wakes every acceptor's take, which returns nullptr now and
  // from then on. Returns once the listener's own threads have ended.
  virtual void stop() = 0;

  // Thread-safe. Keeps `connection` (one from this listener's acceptors)
  // until it becomes readable (or the peer ends it) or `deadline` (steady
  // clock) passes; then one acceptor's take hands it back with `tag`.
  // Returns nullptr when parked, or `connection` itself when it cannot be
  // watched (out of descriptors): the caller then serves it as usual.
  virtual std::unique_ptr<TcpConnection> park(std::unique_ptr<TcpConnection> connection,
                                              int64_t tag,
                                              std::chrono::steady_clock::time_point deadline) = 0;
  // Thread-safe: closes the parked connection that was parked with the
  // earliest deadline (so, with equal read time-outs, the oldest) and
  // returns true; false when none is parked.
  virtual bool evictOldestParked() = 0;
  // Closes every parked connection (and every one handed back but not yet
  // taken) and returns how many there were. Call after stop(), once no
  // acceptor waits any more.
  virtual size_t closeParked() = 0;
};

// Connects to a numeric IPv4 or IPv6 address (for example "127.0.0.1" or
// "::1"). Throws SocketError on failure or after `timeoutMs`.
std::unique_ptr<TcpConnection> connectTcp(const std::string& numericHost, uint16_t port,
                                          int64_t timeoutMs);

}  // namespace callerid::platform
