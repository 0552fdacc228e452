#pragma once
// A tiny raw-socket HTTP client for the web server tests: sends bytes as
// given (well-formed or not), reads until the server closes, and splits the
// answer into status, reason, headers and body.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Socket.h"

namespace callerid::testing {

struct HttpTestResponse {
  bool received = false;  // a status line arrived
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;              // every byte the server sent
  bool closedByServer = false;  // the server ended the connection

  // First header with `name` (case ignored).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// Splits raw answer bytes (one response; the body runs to Content-Length).
HttpTestResponse parseHttpResponse(std::string raw);

class HttpTestClient {
 public:
  explicit HttpTestClient(uint16_t port, std::string host = "127.0.0.1");

  // Connects, sends `request`, reads until the server closes (or
  // `timeoutMs` passes) and parses what came.
  HttpTestResponse exchange(std::string_view request, int64_t timeoutMs = 5000) const;
  // "METHOD target HTTP/1.1", Host, the extra header lines, empty line.
  HttpTestResponse send(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "", int64_t timeoutMs = 5000) const;
  HttpTestResponse get(std::string_view target, std::string_view extraHeaders = "") const {
    return send("GET", target, extraHeaders);
  }
  // An open connection for tests that send in pieces.
  std::unique_ptr<platform::TcpConnection> connect() const;

 private:
  uint16_t port_;
  std::string host_;
};

// Reads from `connection` until the peer closes, fails or `timeoutMs`
// passes; returns the bytes and whether the peer closed.
std::pair<std::string, bool> readUntilClosed(platform::TcpConnection& connection,
                                             int64_t timeoutMs);

}  // namespace callerid::testing
