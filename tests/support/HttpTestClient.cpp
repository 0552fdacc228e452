/*
 * Drives a server under test with raw requests and parses whatever comes back. exchange opens a
 * fresh connection per call, sends the bytes, reads until the server closes or the deadline
 * passes, then hands the bytes to parseHttpResponse. send builds a minimal request with a Host
 * header and passes it to exchange. Parsing is lenient: a missing blank line or a status line not
 * starting with HTTP/1.1 leaves received false and only raw filled in.
 */
#include "tests/support/HttpTestClient.h"

#include <chrono>

#include "platform/Text.h"

namespace callerid::testing {

std::optional<std::string> HttpTestResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (platform::equalsAsciiNoCase(n, name)) return v;
  return std::nullopt;
}

size_t HttpTestResponse::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers)
    if (platform::equalsAsciiNoCase(h.first, name)) ++count;
  return count;
}

HttpTestResponse parseHttpResponse(std::string raw) {
  HttpTestResponse r;
  r.raw = std::move(raw);
  size_t headEnd = r.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::string_view head(r.raw.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // For "HTTP/1.1 404 Not Found" the status is characters 9 to 11 ("404") and the reason starts at
  // 13; 12 characters are needed for the three digits.
  if (statusLine.substr(0, 9) != "HTTP/1.1 " || statusLine.size() < 12) return r;
  r.received = true;
  r.status = std::stoi(std::string(statusLine.substr(9, 3)));
  r.reason = statusLine.size() > 13 ? std::string(statusLine.substr(13)) : std::string();
  while (lineEnd != std::string_view::npos) {
    // Skips the previous line and its CR LF; the last header line has no CR LF after it inside
    // head, so lineEnd becomes npos and the loop ends after it.
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t colon = line.find(':');
    // Lines without a colon are ignored rather than failing the parse.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::string bodyAndRest = r.raw.substr(headEnd + 4);
  // Content-Length cuts the body, so bytes after the first response are dropped; without it
  // everything after the head is body.
  if (auto length = r.header("Content-Length")) {
    r.body = bodyAndRest.substr(0, std::stoul(*length));
  } else {
    r.body = bodyAndRest;
  }
  return r;
}

std::pair<std::string, bool> readUntilClosed(platform::TcpConnection& connection,
                                             int64_t timeoutMs) {
  // One deadline covers the whole read, and each receive gets only the time still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // On timeout the bytes read so far are returned with closed false.
    if (left <= 0) return {bytes, false};
    platform::IoResult got = connection.receive(buffer, sizeof buffer, left);
    if (got.status == platform::IoStatus::Ok) {
      bytes.append(buffer, got.bytes);
      continue;
    }
    // An orderly close and a reset both end the connection from the server.
    const bool closed =
        got.status == platform::IoStatus::Closed || got.status == platform::IoStatus::Failed;
    return {bytes, closed};
  }
}

HttpTestClient::HttpTestClient(uint16_t port, std::string host)
    : port_(port), host_(std::move(host)) {}

std::unique_ptr<platform::TcpConnection> HttpTestClient::connect() const {
  return platform::connectTcp(host_, port_, 5000);
}

HttpTestResponse HttpTestClient::exchange(std::string_view request, int64_t timeoutMs) const {
  auto connection = connect();
  connection->sendAll(request, timeoutMs);
  auto [bytes, closed] = readUntilClosed(*connection, timeoutMs);
  HttpTestResponse r = parseHttpResponse(std::move(bytes));
  r.closedByServer = closed;
  return r;
}

HttpTestResponse HttpTestClient::send(std::string_view method, std::string_view target,
                                      std::string_view extraHeaders, int64_t timeoutMs) const {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  request.append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  request.append(extraHeaders);
  // This blank line ends the head, so each line in extraHeaders must already end with its own CR
  // LF.
  request.append("\r\n");
  return exchange(request, timeoutMs);
}

}  // namespace callerid::testing
