#pragma once
// One connection of the HTTP server, on the worker that took it: reads the
// request within the limits, has the handler answer it, sends the answer
// and, when input is left unread, drains it briefly before the close. One
// request per connection.

#include <chrono>
#include <functional>

#include "platform/Socket.h"
#include "service/core/Metrics.h"
#include "web/AcceptorPool.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/WebLimits.h"

namespace callerid {

// Answers one complete request. Called on the worker threads, any number at
// once; an exception it throws loses that connection only.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpConnection {
 public:
  // The read deadline runs from `acceptedAt`. Keeps references: the
  // connection lives for one serve() call. `metrics` (may be null) counts
  // the answer sent.
  HttpConnection(platform::TcpConnection& socket, AcceptorPool::Steady::time_point acceptedAt,
                 const HttpLimits& limits, const HttpHandler& handler, Metrics* metrics = nullptr);

  // Reads the request, answers it and ends the connection (AcceptorPool's
  // Serve). With mayPark it only looks for the first bytes and returns
  // NothingYet, having read nothing, when none are there yet. Tells
  // `serving` once the request head is in.
  AcceptorPool::ServeResult serve(bool mayPark, AcceptorPool::Serving& serving);

 private:
  enum class Read { Complete, NothingYet, Lost };
  // Feeds the parser until it has the request or refuses it. Lost: too
  // slow, closed early, reset or stopping: there is nobody to answer.
  Read readRequest(bool mayPark, AcceptorPool::Serving& serving);
  // The first look, for a connection that may be parked.
  platform::IoResult receiveFirst(char* buffer, size_t size);
  // The answer to what was read: the refusal of a bad request, or the
  // handler's answer.
  HttpResponse respond() const;
  void sendAnswer(const HttpResponse& response);
  // Reads and drops what the client still sends, within the limits.
  void linger();

  platform::TcpConnection& socket_;
  const AcceptorPool::Steady::time_point deadline_;
  const HttpLimits& limits_;
  const HttpHandler& handler_;
  Metrics* const metrics_;
  HttpRequestParser parser_;
};

}  // namespace callerid
