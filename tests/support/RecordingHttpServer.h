#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that plays a remote
// service in tests: it records every request (request line, header lines in
// order, body, raw bytes) and answers each with a reply the test chooses,
// after a delay the test chooses, or not at all (hang). It can also play a
// slow or stuck peer: an answer that stalls or trickles from a chosen byte
// on, and a reader that takes the request slowly or stops taking it. One
// thread per connection, "Connection: close" after every answer.
//
// Thread rules: every method may be called from any thread. The handler
// runs on the connection's thread, outside the server's lock. stop() (and
// the destructor) ends hanging connections and joins every thread, so no
// handler runs after it returns.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace callerid::testing {

struct RecordedRequest {
  std::string requestLine;  // e.g. "POST /api/x HTTP/1.1"
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string raw;  // every byte of the request as received

  // Value of the first header line with this name (any case); "" if none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The header names in order, e.g. to compare with an expected list.
  std::vector<std::string> headerNames() const;
};

struct ServerReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // e.g. Location
  int64_t delayMs = 0;  // before the answer (cut short by stop())
  bool hang = false;    // never answer; closed by releaseHanging() or stop()
  // Pacing of the answer's bytes, as offsets into wireText(). The bytes from
  // stallOffset on are never sent: the connection is then held open as with
  // hang. The bytes in [trickleFrom, trickleTo) go out one at a time, each
  // after a pause of trickleEveryMs (cut short by releaseHanging() or
  // stop()); all other bytes go out at once.
  size_t stallOffset = SIZE_MAX;
  size_t trickleFrom = 0;
  size_t trickleTo = 0;
  int64_t trickleEveryMs = 0;

  static ServerReply with(int status, std::string body = {},
                          std::string contentType = "text/plain") {
    ServerReply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
  }
  static ServerReply hanging() {
    ServerReply r;
    r.hang = true;
    return r;
  }
  ServerReply& header(std::string name, std::string value) {
    extraHeaders.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ServerReply& after(int64_t ms) {
    delayMs = ms;
    return *this;
  }
  ServerReply& stallAt(size_t offset) {
    stallOffset = offset;
    return *this;
  }
  ServerReply& trickle(size_t from, size_t to, int64_t everyMs) {
    trickleFrom = from;
    trickleTo = to;
    trickleEveryMs = everyMs;
    return *this;
  }
  // Every byte of this answer as it goes on the wire: status line, header
  // lines (Content-Type, the extra ones, Content-Length, Connection), the
  // blank line and the body.
  std::string wireText() const;
};

class RecordingHttpServer {
 public:
  using Handler = std::function<ServerReply(const RecordedRequest& request, size_t index)>;

  // Listens at once; answers every request with 200 and an empty body until
  // a handler or reply is set.
  RecordingHttpServer();
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  void setHandler(Handler handler);
  void setReply(ServerReply reply);
  // How connections accepted from now on take in their request: at most
  // chunkBytes per read with a pause of everyMs before each read after the
  // first, and no more than limitBytes in all. A connection that reached the
  // limit before the request was complete stops reading and is held open,
  // unanswered and unrecorded, until releaseHanging() or stop(): a peer whose
  // buffers filled up. A paced or limited connection also shrinks its
  // receive buffer to about chunkBytes, so that the sender feels the pace
  // or the stop at once instead of filling a large buffer first. By default
  // requests are read as fast as they come.
  struct ReadPace {
    size_t chunkBytes = 8192;
    int64_t everyMs = 0;
    size_t limitBytes = SIZE_MAX;
  };
  void setReadPace(ReadPace pace);

  uint16_t port() const { return port_; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  size_t count() const;
  // Waits until at least `n` requests were recorded; false after timeoutMs.
  bool waitForRequests(size_t n, int64_t timeoutMs) const;
  // Closes every connection that is hanging now, without an answer.
  void releaseHanging();
  void stop();

  // A loopback port on which nothing listens (bound, then closed), so a
  // connect there is refused.
  static uint16_t closedPort();

 private:
  void acceptLoop();
  void serve(int fd);
  bool stopping() const;
  // Waits up to `ms` (forever when negative); false when releaseHanging()
  // or stop() ended the wait, which ends the connection.
  bool pause(int64_t ms);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable platform::Mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_ GUARDED_BY(mu_);
  ReadPace readPace_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> connections_ GUARDED_BY(mu_);
  uint64_t releaseGeneration_ GUARDED_BY(mu_) = 0;
};

}  // namespace callerid::testing
