/*
 * A loopback HTTP server that records each request and answers with scripted, possibly misbehaving
 * replies. The constructor binds a system-chosen port and starts an accept thread, which starts
 * one thread per connection running serve. serve reads head and body under the current read pace,
 * appends the request under mu_ and wakes waiters, asks the handler for a ServerReply, then sends
 * it with an optional delay, trickle, stall or hang. cv_ wakes both request waiters and paused
 * connections; releaseHanging and stop end every pause in progress.
 */
#include "tests/support/RecordingHttpServer.h"

#include "platform/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace callerid::testing {

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kPollMs = 20;
constexpr int64_t kReadLimitMs = 10000;  // a client that stalls longer is dropped

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed still get a reason word so the status line keeps its shape.
    default: return "Status";
  }
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE; any error or
    // zero write ends the send quietly.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (platform::equalsAsciiNoCase(n, name)) return v;
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (platform::equalsAsciiNoCase(h.first, name)) return true;
  return false;
}

std::string ServerReply::wireText() const {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!contentType.empty()) answer += "Content-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : extraHeaders) answer += name + ": " + value + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

RecordingHttpServer::RecordingHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("RecordingHttpServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back the one chosen.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("RecordingHttpServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RecordingHttpServer::~RecordingHttpServer() { stop(); }

void RecordingHttpServer::setHandler(Handler handler) {
  platform::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

void RecordingHttpServer::setReply(ServerReply reply) {
  // The reply is captured by value and answered to every request alike.
  setHandler([reply](const RecordedRequest&, size_t) { return reply; });
}

void RecordingHttpServer::setReadPace(ReadPace pace) {
  platform::MutexLock lock(mu_);
  readPace_ = pace;
}

std::string RecordingHttpServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
  platform::MutexLock lock(mu_);
  return requests_;
}

size_t RecordingHttpServer::count() const {
  platform::MutexLock lock(mu_);
  return requests_.size();
}

bool RecordingHttpServer::waitForRequests(size_t n, int64_t timeoutMs) const {
  platform::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (requests_.size() < n) {
    // On timeout the count is checked once more, since a request may have arrived just as the wait
    // ended.
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      return requests_.size() >= n;
    }
  }
  return true;
}

void RecordingHttpServer::releaseHanging() {
  {
    platform::MutexLock lock(mu_);
    // Raising the generation releases every pause begun before this call; pauses begun later
    // compare against the new value and keep waiting.
    ++releaseGeneration_;
  }
  cv_.notify_all();
}

bool RecordingHttpServer::stopping() const { return stopping_.load(); }

// Answers true only when the full time passed with no release and no stop; a negative ms waits
// until one of those happens and then answers false. Example: a 500 ms delay released after 100 ms
// answers false and the connection is dropped.
bool RecordingHttpServer::pause(int64_t ms) {
  platform::MutexLock lock(mu_);
  const uint64_t generation = releaseGeneration_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping() && releaseGeneration_ == generation) {
    if (ms < 0) {
      cv_.wait(lock.native());
    } else if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      return !stopping() && releaseGeneration_ == generation;
    }
  }
  return false;
}

void RecordingHttpServer::stop() {
  // exchange makes a second call, such as the destructor's after an explicit stop, return at once.
  if (stopping_.exchange(true)) return;
  cv_.notify_all();
  // The accept thread is joined first, so no connection thread can be added after the list is
  // taken below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> connections;
  {
    platform::MutexLock lock(mu_);
    connections.swap(connections_);
  }
  // Wakes connections waiting on a delay or a hang.
  {
    platform::MutexLock lock(mu_);
    // Raising the generation here wakes pauses that would otherwise wait for ever.
    ++releaseGeneration_;
  }
  cv_.notify_all();
  // The listening socket closes only after every connection thread has finished.
  for (auto& t : connections) t.join();
  ::close(listenFd_);
}

// Binds a socket to a system-chosen port and closes it, so nothing listens on the returned port
// unless another socket takes it meanwhile.
uint16_t RecordingHttpServer::closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void RecordingHttpServer::acceptLoop() {
  while (!stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short poll lets the loop see stopping_ within about 20 ms.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    platform::MutexLock lock(mu_);
    // Each connection thread closes its own socket when serve returns, whatever path it took.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void RecordingHttpServer::serve(int fd) {
  ReadPace pace;
  {
    platform::MutexLock lock(mu_);
    pace = readPace_;
  }
  // A chunk of at least one byte keeps the read buffer non-empty.
  pace.chunkBytes = std::max<size_t>(1, pace.chunkBytes);
  if (pace.everyMs > 0 || pace.limitBytes != SIZE_MAX) {
    // Shrinking the receive buffer to about one chunk (at most 1 MiB) makes slow or capped reading
    // push back on the client instead of the kernel absorbing the whole request.
    const int bytes = static_cast<int>(std::min<size_t>(pace.chunkBytes, 1 << 20));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  std::string data;
  std::string buf(pace.chunkBytes, '\0');
  const int64_t deadline = nowMs() + kReadLimitMs;
  auto readMore = [&]() -> bool {
    // Once limitBytes have arrived the connection is held without reading until released or
    // stopped, then dropped.
    if (data.size() >= pace.limitBytes) {
      pause(-1);
      return false;
    }
    // The pace delay applies between reads, not before the first.
    if (pace.everyMs > 0 && !data.empty() && !pause(pace.everyMs)) return false;
    while (!stopping() && nowMs() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kPollMs);
      if (r == 0) continue;
      if (r < 0) return false;
      const ssize_t n =
          ::recv(fd, buf.data(), std::min(buf.size(), pace.limitBytes - data.size()), 0);
      // Zero means the peer closed; a negative value is an error; both end the connection.
      if (n <= 0) return false;
      data.append(buf.data(), static_cast<size_t>(n));
      return true;
    }
    // The deadline was set once when serving began, so it bounds the whole request, not each read.
    return false;
  };

  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes || !readMore()) return;
    // Not HTTP (for instance a TLS hello): drop the connection at once.
    if (!std::isupper(static_cast<unsigned char>(data[0]))) return;
  }

  RecordedRequest request;
  const std::string head = data.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  request.requestLine = head.substr(0, lineEnd);
  const size_t sp1 = request.requestLine.find(' ');
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the method is "GET" and the target "/a".
  const size_t sp2 = request.requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  request.method = request.requestLine.substr(0, sp1);
  if (sp1 != std::string::npos) request.target = request.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const size_t start = lineEnd + 2;
    size_t next = head.find("\r\n", start);
    const std::string line =
        head.substr(start, next == std::string::npos ? std::string::npos : next - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace_back(line.substr(0, colon),
                                   trim(std::string_view(line).substr(colon + 1)));
      if (platform::equalsAsciiNoCase(request.headers.back().first, "content-length"))
        contentLength = std::stoul(request.headers.back().second);
    }
    lineEnd = next;
  }
  // A body larger than the server would keep is refused, unless the
  // server stops reading before that anyway.
  if (std::min(contentLength, pace.limitBytes) > kMaxBodyBytes) return;
  // Bytes beyond one request's head and body are read perhaps but never recorded.
  const size_t total = headEnd + 4 + contentLength;
  while (data.size() < total)
    if (!readMore()) return;
  request.body = data.substr(headEnd + 4, contentLength);
  request.raw = data.substr(0, total);

  Handler handler;
  size_t index;
  {
    platform::MutexLock lock(mu_);
    index = requests_.size();
    // The request is recorded before the handler runs, so waitForRequests sees it even when the
    // reply is delayed or hangs; index is its position among all requests.
    requests_.push_back(request);
    handler = handler_;
  }
  cv_.notify_all();

  const ServerReply reply = handler ? handler(request, index) : ServerReply{};
  if (reply.delayMs > 0 && !pause(reply.delayMs)) return;

  const std::string answer = reply.wireText();
  // end is how many bytes will ever be sent: none for a hang, otherwise the answer up to
  // stallOffset.
  const size_t end = reply.hang ? 0 : std::min(reply.stallOffset, answer.size());
  size_t sent = 0;
  // Sends only the bytes between what was sent and the new target, clamped to end, so nothing is
  // sent twice.
  auto sendUpTo = [&](size_t to) {
    to = std::min(to, end);
    if (to > sent) sendAll(fd, answer.substr(sent, to - sent));
    sent = std::max(sent, to);
  };
  // Each trickled byte must leave when it is due, not wait (Nagle) for the
  // peer's delayed acknowledgement of the one before.
  const int noDelay = 1;
  if (reply.trickleTo > reply.trickleFrom)
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  sendUpTo(reply.trickleFrom);
  // Trickling sends one byte per trickleEveryMs: with trickleFrom 10 and trickleTo 13 the first 10
  // bytes go at once, then three pauses each followed by one byte.
  while (sent < std::min(reply.trickleTo, end)) {
    if (!pause(reply.trickleEveryMs)) return;
    sendUpTo(sent + 1);
  }
  sendUpTo(answer.size());
  // A stalled or hanging reply keeps the connection open until released or stopped, without the
  // final shutdown.
  if (end < answer.size()) {
    pause(-1);
    return;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace callerid::testing
