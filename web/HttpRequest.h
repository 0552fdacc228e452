#pragma once
// One HTTP/1.x request as the server reads it, and the reader that builds it
// from bytes. The reader is fed whatever arrives from the socket (or from a
// test's buffer) and never touches a socket itself.

#include <cstddef>
#include <string>
#include <string_view>

#include "web/HttpText.h"
#include "web/WebLimits.h"

namespace callerid {

struct HttpRequest {
  std::string method;     // as sent; methods are case-sensitive
  std::string target;     // the request target as sent
  std::string path;       // its path, not decoded ("*" for "OPTIONS *")
  std::string query;      // the raw text after "?", without it
  std::string version;    // "HTTP/1.0" or "HTTP/1.1"
  NameValueList headers;  // in arrival order, names as sent
  std::string body;
  NameValueList queryParams;  // decoded query parameters, in order
  NameValueList formFields;   // decoded fields of a form-encoded body

  // First header with `name` (case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

class HttpRequestParser {
 public:
  enum class State { NeedMore, Complete, Error };

  explicit HttpRequestParser(const HttpLimits& limits);

  // Takes the next bytes of the connection. Once Complete or Error, further
  // bytes are only counted (extraBytes).
  State feed(std::string_view bytes);
  State state() const { return state_; }

  // REQUIRES: state() == Complete.
  const HttpRequest& request() const { return request_; }
  // The status to answer with when state() == Error: 400 (malformed), 413
  // (body over the limit), 431 (head over a limit), 501 (a transfer coding,
  // which this server does not read) or 505 (not HTTP/1.x).
  int errorStatus() const { return errorStatus_; }
  // The head is complete, body bytes are still due and the client asked to
  // be told to go on ("Expect: 100-continue").
  bool wantsContinue() const;
  // The request line and every header line are in (the body may be due).
  bool headComplete() const { return headDone_; }
  // Bytes that arrived after the end of the request (or after the point
  // where it failed); they are never read as a request.
  size_t extraBytes() const { return extraBytes_; }

 private:
  State fail(int status);
  State parseAvailableHead();
  bool parseRequestLine(std::string_view line);
  bool parseHeaderLine(std::string_view line);
  State finishHead();
  State tryCompleteBody();

  const HttpLimits limits_;
  State state_ = State::NeedMore;
  int errorStatus_ = 0;
  std::string buffer_;    // the bytes of this request received so far
  size_t lineStart_ = 0;  // start of the head line not yet read
  size_t scannedTo_ = 0;  // bytes already searched for a line end
  bool requestLineSeen_ = false;
  bool headDone_ = false;
  size_t headerLines_ = 0;
  size_t headEnd_ = 0;  // offset of the body in buffer_
  size_t bodyLength_ = 0;
  bool expectContinue_ = false;
  size_t extraBytes_ = 0;
  HttpRequest request_;
};

}  // namespace callerid
