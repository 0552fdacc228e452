/*
 * Turns the bytes of one connection into an HttpRequest, step by step as they arrive. feed appends
 * to one buffer. Until the blank line that ends the head, parseAvailableHead cuts complete lines
 * from that buffer: the first non-empty line goes to parseRequestLine and the rest to
 * parseHeaderLine. finishHead then checks the framing headers, and tryCompleteBody waits until the
 * declared body is buffered, copies it out and decodes the query and form fields. Every refusal
 * goes through fail, which fixes the state at Error with the status to answer; from then on, later
 * bytes are only counted.
 */
#include "web/HttpRequest.h"
#include "platform/Text.h"

#include <algorithm>

namespace callerid {

namespace {

// RFC 9110 token characters (method and header names).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds an ASCII capital onto its small letter, so one range test covers both
  // cases: 'G' (0x47) becomes 'g' (0x67).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A target may hold any visible byte (raw UTF-8 included) but no control
// character or blank: those would let a client smuggle text into answers
// that repeat the path.
bool isTargetText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f;
  });
}

bool isFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Values allow tab and every byte from 0x20 up except DEL, so UTF-8 bytes pass while CR, LF
    // and NUL are refused; unlike the target check, an empty value is accepted.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A linear scan in arrival order, so with repeated headers the first one wins.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (platform::equalsAsciiNoCase(n, name)) return &v;
  return nullptr;
}

HttpRequestParser::HttpRequestParser(const HttpLimits& limits) : limits_(limits) {}

bool HttpRequestParser::wantsContinue() const {
  // Once the whole body has arrived the state is Complete, so this turns false and no interim
  // answer is owed.
  return state_ == State::NeedMore && headDone_ && expectContinue_ && bodyLength_ > 0;
}

HttpRequestParser::State HttpRequestParser::fail(int status) {
  state_ = State::Error;
  errorStatus_ = status;
  // Everything buffered so far, head included, counts as extra, since none of it will be read as a
  // request.
  extraBytes_ = buffer_.size();
  buffer_.clear();
  return state_;
}

HttpRequestParser::State HttpRequestParser::feed(std::string_view bytes) {
  // After Complete or Error the buffer is left alone; new bytes only add to extraBytes.
  if (state_ != State::NeedMore) {
    extraBytes_ += bytes.size();
    return state_;
  }
  buffer_.append(bytes);
  if (!headDone_) {
    State s = parseAvailableHead();
    // When the head ends within this call, body bytes that came in the same chunk are checked at
    // once by falling through to tryCompleteBody.
    if (s != State::NeedMore || !headDone_) return s;
  }
  return tryCompleteBody();
}

HttpRequestParser::State HttpRequestParser::parseAvailableHead() {
  for (;;) {
    // The search resumes where the last one stopped, so a line arriving in many small chunks is
    // scanned once rather than from its start on every feed.
    size_t nl = buffer_.find('\n', std::max(lineStart_, scannedTo_));
    if (nl == std::string::npos) {
      scannedTo_ = buffer_.size();
      // The unfinished line counts against the head limit already, so a
      // client cannot make us buffer an endless line.
      if (buffer_.size() > limits_.maxHeadBytes) return fail(431);
      return State::NeedMore;
    }
    // The limit covers the head up to and including this line's newline: with a limit of 8192, a
    // newline at offset 8191 passes and one at 8192 fails.
    if (nl + 1 > limits_.maxHeadBytes) return fail(431);
    std::string_view line(buffer_.data() + lineStart_, nl - lineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart_ = nl + 1;
    if (!requestLineSeen_) {
      // Empty lines before the request line are tolerated (RFC 9112 2.2).
      if (line.empty()) continue;
      // parseRequestLine has already called fail, so state_ is Error here.
      if (!parseRequestLine(line)) return state_;
      requestLineSeen_ = true;
      continue;
    }
    if (line.empty()) {
      headDone_ = true;
      // Just past the blank line, where the body starts in buffer_.
      headEnd_ = lineStart_;
      return finishHead();
    }
    if (++headerLines_ > limits_.maxHeaderLines) return fail(431);
    if (!parseHeaderLine(line)) return state_;
  }
}

bool HttpRequestParser::parseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line must hold exactly two spaces; fewer leaves no version and any further space is
  // refused with 400.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    fail(400);
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !isTargetText(target)) {
    fail(400);
    return false;
  }
  // The version must read exactly "HTTP/d.d"; a well-formed one whose major digit is not 1, such
  // as "HTTP/2.0", gets 505 rather than 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !isDigits(version.substr(5, 1)) || !isDigits(version.substr(7, 1))) {
    fail(400);
    return false;
  }
  if (version[5] != '1') {
    fail(505);
    return false;
  }

  std::string_view pathAndQuery;
  // front() is safe here because isTargetText refused an empty target.
  if (target.front() == '/' || target == "*") {
    pathAndQuery = target;
  } else if (platform::startsWithAsciiNoCase(target, "http://") ||
             platform::startsWithAsciiNoCase(target, "https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else {
    fail(400);
    return false;
  }
  // The fragment is cut before the query is split: "/a?x=1#f" gives path "/a" and query "x=1",
  // while target keeps the text as sent.
  pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
  size_t q = pathAndQuery.find('?');
  request_.method = std::string(method);
  request_.target = std::string(target);
  request_.version = std::string(version);
  std::string_view path = pathAndQuery.substr(0, q);
  request_.path = std::string(path.empty() ? std::string_view("/") : path);
  if (q != std::string_view::npos) request_.query = std::string(pathAndQuery.substr(q + 1));
  return true;
}

bool HttpRequestParser::parseHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  // A line without a colon, a blank before the colon, or a folded line
  // (leading blank) is refused: each is a known way to make two readers
  // disagree about the headers.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
    fail(400);
    return false;
  }
  // Blanks and tabs around the value are trimmed before the check, so they never reach the stored
  // value.
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!isFieldValue(value)) {
    fail(400);
    return false;
  }
  request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

HttpRequestParser::State HttpRequestParser::finishHead() {
  bool lengthSeen = false;
  for (const auto& [name, value] : request_.headers) {
    // Any Transfer-Encoding header is refused with 501, whatever its value, so the body length
    // comes from Content-Length alone.
    if (platform::equalsAsciiNoCase(name, "Transfer-Encoding")) return fail(501);
    if (platform::equalsAsciiNoCase(name, "Expect")) {
      if (platform::equalsAsciiNoCase(value, "100-continue")) expectContinue_ = true;
    }
    if (!platform::equalsAsciiNoCase(name, "Content-Length")) continue;
    if (!isDigits(value)) return fail(400);
    // Leading zeros do not make a length larger.
    std::string_view digits = value;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Capping at 15 significant digits keeps stoull far below the 64-bit range; "0000012" is read
    // as 12.
    if (digits.size() > 15) return fail(413);
    size_t length = static_cast<size_t>(std::stoull(std::string(digits)));
    // Repeated Content-Length headers must agree: 5 and 05 pass, while 5 and 6 give 400.
    if (lengthSeen && length != bodyLength_) return fail(400);
    lengthSeen = true;
    bodyLength_ = length;
  }
  // Without a Content-Length the body length stays 0, so the request completes right after the
  // head.
  if (bodyLength_ > limits_.maxBodyBytes) return fail(413);
  return State::NeedMore;
}

HttpRequestParser::State HttpRequestParser::tryCompleteBody() {
  // Waits until head and declared body are both buffered; bytes past that point are counted as
  // extra and not kept.
  if (buffer_.size() < headEnd_ + bodyLength_) return State::NeedMore;
  request_.body = buffer_.substr(headEnd_, bodyLength_);
  extraBytes_ = buffer_.size() - headEnd_ - bodyLength_;
  buffer_.clear();
  // The buffered bytes are freed once the request holds its own copy of the body.
  buffer_.shrink_to_fit();
  request_.queryParams = parseUrlEncoded(request_.query);
  const std::string* type = request_.header("Content-Type");
  if (type &&
      platform::startsWithAsciiNoCase(trimBlanks(*type), "application/x-www-form-urlencoded"))
    request_.formFields = parseUrlEncoded(request_.body);
  state_ = State::Complete;
  return state_;
}

}  // namespace callerid
