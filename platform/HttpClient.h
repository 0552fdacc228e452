#pragma once
// Outgoing HTTP and HTTPS requests: libcurl on POSIX, WinHTTP on Windows.
//
// One call sends one request and waits for the whole answer. An answer with
// any HTTP status (4xx and 5xx included) is an answer, never an error; only
// a request that got no complete answer (name resolution, refused or broken
// connection, TLS, time-out, bad URL) is a transport error. Callers keep the
// two apart and decide for themselves what a status means.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace callerid::platform {

// The user agent the stack sends when a request sets no User-Agent line of
// its own. Fixed and neutral, the same on every platform.
inline constexpr const char* kDefaultUserAgent = "CallerID-HTTP/1.0";

// Answers longer than this keep only their first kMaxAnswerBytes bytes (the
// rest is read and dropped), so a misbehaving server cannot exhaust memory.
inline constexpr size_t kMaxAnswerBytes = 1024 * 1024;

enum class HttpMethod { Get, Post };

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Post;
  // Absolute http:// or https:// URL, already percent-encoded.
  std::string url;
  // Sent in this order, after the stack's own Host line. A header the
  // request does not set is not invented (the stack adds only Host,
  // Content-Length and the default user agent; no Accept, no Content-Type).
  std::vector<HttpHeader> headers;
  // Sent as it is, with GET as well as with POST; an empty body on a GET
  // sends no body at all.
  std::string body;
  // connectTimeoutMs bounds the connection set-up (name resolution, TCP,
  // TLS) of each hop. After that readTimeoutMs bounds silence, not the
  // whole exchange: the request fails as a time-out when nothing moved on
  // the connection, either way, for that long. So a peer that accepts but
  // never answers is given up readTimeoutMs after the request went out, and
  // one that keeps sending (or keeps taking the body) is never cut off.
  // Each stack applies this as closely as it can (its implementation file
  // says how); values below 1 are taken as 1.
  int64_t connectTimeoutMs = 30000;
  int64_t readTimeoutMs = 30000;
};

struct HttpAnswer {
  int status = 0;
  // The body bytes as received (at most kMaxAnswerBytes of them).
  std::string body;
  // The Content-Type line of the answer, empty when it had none.
  std::string contentType;
  // The Retry-After line of the answer as sent, empty when it had none.
  std::string retryAfter{};
};

enum class HttpErrorKind {
  InvalidUrl,      // malformed URL or a scheme other than http/https
  NameResolution,  // host name not found
  Connect,         // refused or unreachable
  Timeout,         // connect or read time-out
  Tls,             // handshake or certificate failure
  Broken,          // connection lost, empty or unreadable answer
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // for traces: what failed, with the stack's own code
};

const char* toString(HttpErrorKind kind);

// Either an answer or a transport error.
class HttpResult {
 public:
  HttpResult(HttpAnswer answer) : v_(std::move(answer)) {}
  HttpResult(HttpError error) : v_(std::move(error)) {}

  bool answered() const { return v_.index() == 0; }
  // REQUIRES: answered().
  const HttpAnswer& answer() const { return std::get<0>(v_); }
  // REQUIRES: !answered().
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<HttpAnswer, HttpError> v_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request` on the calling thread and blocks until the answer is
  // complete or the request failed. Redirects are followed. Thread-safe:
  // any number of threads may send at the same time.
  virtual HttpResult send(const HttpRequest& request) = 0;
};

// The platform's HTTP stack, created on first use and never destroyed (so
// detached worker threads may still use it while the process ends). HTTPS
// allows every protocol version the stack still offers (SSL 2.0 and 3.0 are
// gone from current stacks) and verifies the server's certificate.
HttpClient& systemHttpClient();

}  // namespace callerid::platform
