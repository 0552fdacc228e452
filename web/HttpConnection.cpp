/*
 * Reads one HTTP request from an accepted connection and answers it, all under one read deadline
 * that runs from the accept time. serve chains readRequest, which feeds the parser until it has a
 * request or an error; respond, which asks the handler or builds a refusal; and sendAnswer, which
 * writes the answer and drains leftover input before close. With mayPark the first read does not
 * wait, so a silent connection returns NothingYet to be parked.
 */
#include "web/HttpConnection.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

namespace callerid {

namespace {

using platform::IoStatus;
using Steady = AcceptorPool::Steady;

// Clamped at 0, so a deadline already passed reads as no time left.
int64_t msUntil(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return std::max<int64_t>(0, left.count());
}

// The Date header changes once a second; each worker keeps its own copy.
const std::string& currentHttpDate() {
  // Starting at -1 makes each thread's first call format the date.
  thread_local int64_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const int64_t nowSecond =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSecond != second) {
    text = httpDate(now);
    second = nowSecond;
  }
  return text;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

HttpConnection::HttpConnection(platform::TcpConnection& socket, Steady::time_point acceptedAt,
                               const HttpLimits& limits, const HttpHandler& handler,
                               Metrics* metrics)
    : socket_(socket),
      deadline_(acceptedAt + std::chrono::milliseconds(limits.readTimeoutMs)),
      limits_(limits),
      handler_(handler),
      metrics_(metrics),
      parser_(limits) {}

AcceptorPool::ServeResult HttpConnection::serve(bool mayPark, AcceptorPool::Serving& serving) {
  switch (readRequest(mayPark, serving)) {
    case Read::NothingYet: return AcceptorPool::ServeResult::NothingYet;
    case Read::Lost: return AcceptorPool::ServeResult::Ended;
    case Read::Complete: break;
  }
  sendAnswer(respond());
  return AcceptorPool::ServeResult::Ended;
}

HttpConnection::Read HttpConnection::readRequest(bool mayPark, AcceptorPool::Serving& serving) {
  char buffer[16 * 1024];
  bool continueSent = false;
  bool headSeen = false;
  for (;;) {
    // The deadline is fixed at construction, so a client trickling bytes cannot extend it; each
    // receive gets only the time still left.
    const int64_t left = msUntil(deadline_);
    if (left <= 0) return Read::Lost;
    platform::IoResult got;
    if (mayPark) {
      got = receiveFirst(buffer, sizeof buffer);
      if (got.status == IoStatus::TimedOut) return Read::NothingYet;  // nothing read yet
      // Only the first read may yield NothingYet; once bytes have come, later reads wait for more.
      mayPark = false;
    } else {
      got = socket_.receive(buffer, sizeof buffer, left);
    }
    if (got.status != IoStatus::Ok) return Read::Lost;
    const HttpRequestParser::State state = parser_.feed({buffer, got.bytes});
    // Any state other than NeedMore also counts as the head being in, including a parse error, so
    // such a connection no longer gives way when the server is full.
    if (!headSeen && (parser_.headComplete() || state != HttpRequestParser::State::NeedMore)) {
      headSeen = true;
      serving.headReceived();
    }
    if (state != HttpRequestParser::State::NeedMore) return Read::Complete;
    // Sent at most once, and only while the parser still needs more input.
    if (!continueSent && parser_.wantsContinue()) {
      continueSent = true;
      if (socket_.sendAll(kContinue, limits_.writeTimeoutMs).status != IoStatus::Ok)
        return Read::Lost;
    }
  }
}

platform::IoResult HttpConnection::receiveFirst(char* buffer, size_t size) {
  platform::IoResult got = socket_.receive(buffer, size, 0);
  if (got.status != IoStatus::TimedOut) return got;
  // The client usually sends its request right after its connect; let it
  // run once before giving the connection up to the listener.
  std::this_thread::yield();
  // If this read also times out, readRequest turns the TimedOut into NothingYet.
  return socket_.receive(buffer, size, 0);
}

HttpResponse HttpConnection::respond() const {
  if (parser_.state() == HttpRequestParser::State::Error) {
    HttpResponse refusal;
    refusal.status = parser_.errorStatus();
    return refusal;
  }
  return handler_(parser_.request());
}

void HttpConnection::sendAnswer(const HttpResponse& response) {
  const bool refused = parser_.state() == HttpRequestParser::State::Error;
  // The request's method is looked at only when parsing succeeded.
  const bool headOnly = !refused && parser_.request().method == "HEAD";
  const std::string bytes = response.serialize(currentHttpDate(), headOnly);
  if (metrics_) metrics_->httpAnswered(response.status);
  if (socket_.sendAll(bytes, limits_.writeTimeoutMs).status != IoStatus::Ok) return;
  // Closing with unread input makes the system reset the connection, which
  // can destroy the answer before the client reads it: end our side and
  // drain first. Otherwise the close itself ends the connection in order.
  if (refused || parser_.extraBytes() > 0) {
    socket_.shutdownSend();
    linger();
  }
}

void HttpConnection::linger() {
  const auto deadline = Steady::now() + std::chrono::milliseconds(limits_.lingerMs);
  char buffer[16 * 1024];
  size_t drained = 0;
  // Drains until lingerBytes are reached (the last read may pass them), lingerMs has passed or a
  // read does not return Ok.
  while (drained < limits_.lingerBytes) {
    const int64_t left = msUntil(deadline);
    if (left <= 0) return;
    platform::IoResult got = socket_.receive(buffer, sizeof buffer, left);
    if (got.status != IoStatus::Ok) return;
    drained += got.bytes;
  }
}

}  // namespace callerid
