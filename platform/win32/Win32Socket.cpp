// Winsock backend of platform/Socket.h.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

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
    int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr,
                                    nullptr);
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

class Win32Connection final : public TcpConnection {
 public:
  explicit Win32Connection(SOCKET s) : s_(s) {}
  ~Win32Connection() override { closesocket(s_); }

  IoResult receive(char* buffer, size_t size, int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (interrupted_.load()) return {IoStatus::Interrupted, 0, 0};
      const int64_t left = msUntil(deadline);
      int error = 0;
      if (!waitReady(s_, false, std::min(left, kSliceMs), error)) {
        if (error != 0) return {IoStatus::Failed, 0, error};
        if (left <= kSliceMs) return {IoStatus::TimedOut, 0, 0};
        continue;
      }
      if (interrupted_.load()) return {IoStatus::Interrupted, 0, 0};
      int n = recv(s_, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
      if (n > 0) return {IoStatus::Ok, static_cast<size_t>(n), 0};
      if (n == 0) return {IoStatus::Closed, 0, 0};
      return {IoStatus::Failed, 0, WSAGetLastError()};
    }
  }

  IoResult sendAll(std::string_view data, int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < data.size()) {
      if (interrupted_.load()) return {IoStatus::Interrupted, sent, 0};
      const int64_t left = msUntil(deadline);
      int error = 0;
      if (!waitReady(s_, true, std::min(left, kSliceMs), error)) {
        if (error != 0) return {IoStatus::Failed, sent, error};
        if (left <= kSliceMs) return {IoStatus::TimedOut, sent, 0};
        continue;
      }
      // A writable blocking socket takes at least some bytes without waiting.
      int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 64 * 1024));
      int n = send(s_, data.data() + sent, chunk, 0);
      if (n == SOCKET_ERROR) return {IoStatus::Failed, sent, WSAGetLastError()};
      sent += static_cast<size_t>(n);
    }
    return {IoStatus::Ok, sent, 0};
  }

  void shutdownSend() override { shutdown(s_, SD_SEND); }

  void interrupt() override {
    interrupted_.store(true);
    shutdown(s_, SD_BOTH);
  }

 private:
  const SOCKET s_;
  std::atomic<bool> interrupted_{false};
};

struct Binding {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;
};

void closeBinding(Binding& b) {
  if (b.s != INVALID_SOCKET) closesocket(b.s);
  if (b.event != WSA_INVALID_EVENT) WSACloseEvent(b.event);
  b = Binding{};
}

std::string describe(int family, uint16_t port) {
  return (family == AF_INET ? "0.0.0.0:" : "[::]:") + std::to_string(port);
}

struct BindOutcome {
  Binding binding;
  bool familyMissing = false;
  int error = 0;
};

BindOutcome bindListening(int family, uint16_t port, int backlog) {
  BindOutcome out;
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    out.error = WSAGetLastError();
    out.familyMissing = family == AF_INET6 && (out.error == WSAEAFNOSUPPORT || out.error == WSAEPROTONOSUPPORT);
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
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT || bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(s, backlog) != 0 || WSAEventSelect(s, event, FD_ACCEPT) != 0) {
    out.error = WSAGetLastError();
    out.familyMissing = family == AF_INET6 && out.error == WSAEADDRNOTAVAIL;
    closesocket(s);
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
    return out;
  }
  out.binding = {s, event};
  return out;
}

uint16_t localPort(SOCKET s) {
  sockaddr_storage address{};
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Winsock has no wait that wakes only one of several threads, so every
// waiting acceptor wakes for a connection; one takes it and the others find
// nothing and wait again. Thread-safe as a whole: each call uses only its
// own copy of the event list.
class Win32Acceptor final : public TcpAcceptor {
 public:
  Win32Acceptor(const std::vector<Binding>& bindings, HANDLE stopEvent, const std::atomic<bool>& stopped)
      : bindings_(bindings), stopped_(stopped) {
    for (const auto& b : bindings_) events_.push_back(b.event);
    events_.push_back(stopEvent);
  }

  std::unique_ptr<TcpConnection> accept(int64_t timeoutMs) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
    for (;;) {
      if (stopped_.load()) return nullptr;
      const DWORD wait = timeoutMs < 0 ? WSA_INFINITE
                                       : static_cast<DWORD>(std::min<int64_t>(msUntil(deadline), 0x7fffffff));
      DWORD which = WSAWaitForMultipleEvents(static_cast<DWORD>(events_.size()), events_.data(), FALSE, wait, FALSE);
      if (which == WSA_WAIT_FAILED) throw winsockError("Could not wait for connections", WSAGetLastError());
      if (which == WSA_WAIT_TIMEOUT) return nullptr;
      if (stopped_.load()) return nullptr;
      for (const auto& b : bindings_) {
        // Reset before the accept: a connection that comes in after the
        // reset is either taken by this accept or sets the event again.
        WSAResetEvent(b.event);
        SOCKET s = ::accept(b.s, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
          int error = WSAGetLastError();
          // Nothing pending on this binding (another acceptor took it), or
          // the peer gave up already.
          if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) continue;
          throw winsockError("Could not accept a connection", error);
        }
        // The accepted socket inherits the event selection and non-blocking
        // mode of the listener; make it a plain blocking socket.
        WSAEventSelect(s, nullptr, 0);
        u_long blocking = 0;
        ioctlsocket(s, FIONBIO, &blocking);
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // accept re-arms FD_ACCEPT, so a second pending connection sets the
        // event again and the next wait finds it.
        return std::make_unique<Win32Connection>(s);
      }
    }
  }

 private:
  const std::vector<Binding>& bindings_;
  const std::atomic<bool>& stopped_;
  std::vector<WSAEVENT> events_;
};

class Win32Listener final : public TcpListener {
 public:
  Win32Listener(std::vector<Binding> bindings, std::vector<std::string> addresses, uint16_t port,
                HANDLE stopEvent)
      : bindings_(std::move(bindings)), addresses_(std::move(addresses)), port_(port), stop_(stopEvent) {}

  ~Win32Listener() override {
    for (auto& b : bindings_) closeBinding(b);
    CloseHandle(stop_);
  }

  uint16_t port() const override { return port_; }
  std::vector<std::string> boundAddresses() const override { return addresses_; }

  std::unique_ptr<TcpAcceptor> acceptor() override {
    return std::make_unique<Win32Acceptor>(bindings_, stop_, stopped_);
  }

  bool pending() override {
    // The accept event of a binding is set while a connection waits and
    // reset by the acceptor that takes it; looking does not reset it.
    std::vector<WSAEVENT> events;
    for (const auto& b : bindings_) events.push_back(b.event);
    const DWORD which = WSAWaitForMultipleEvents(static_cast<DWORD>(events.size()), events.data(), FALSE, 0, FALSE);
    return which < WSA_WAIT_EVENT_0 + events.size();
  }

  void stop() override {
    stopped_.store(true);
    SetEvent(stop_);
  }

 private:
  std::vector<Binding> bindings_;
  std::vector<std::string> addresses_;
  const uint16_t port_;
  const HANDLE stop_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<TcpListener> TcpListener::open(uint16_t port, int backlog) {
  startWinsock();
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    std::vector<Binding> bindings;
    std::vector<std::string> addresses;
    BindOutcome v4 = bindListening(AF_INET, port, backlog);
    if (v4.binding.s == INVALID_SOCKET)
      throw winsockError("Could not bind socket on " + describe(AF_INET, port), v4.error);
    bindings.push_back(v4.binding);
    const uint16_t actual = localPort(v4.binding.s);
    addresses.push_back(describe(AF_INET, actual));
    BindOutcome v6 = bindListening(AF_INET6, actual, backlog);
    if (v6.binding.s != INVALID_SOCKET) {
      bindings.push_back(v6.binding);
      addresses.push_back(describe(AF_INET6, actual));
    } else if (!v6.familyMissing) {
      for (auto& b : bindings) closeBinding(b);
      if (v6.error == WSAEADDRINUSE && attempt < attempts) continue;
      throw winsockError("Could not bind socket on " + describe(AF_INET6, actual), v6.error);
    }
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent) {
      int error = static_cast<int>(GetLastError());
      for (auto& b : bindings) closeBinding(b);
      throw winsockError("Could not create the listener's stop event", error);
    }
    return std::make_unique<Win32Listener>(std::move(bindings), std::move(addresses), actual, stopEvent);
  }
}

std::unique_ptr<TcpConnection> connectTcp(const std::string& numericHost, uint16_t port,
                                          int64_t timeoutMs) {
  startWinsock();
  sockaddr_storage address{};
  int length = 0;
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
  const std::string where = numericHost + " port " + std::to_string(port);
  SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw winsockError("Could not create a socket for " + where, WSAGetLastError());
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
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  return std::make_unique<Win32Connection>(s);
}

}  // namespace callerid::platform
