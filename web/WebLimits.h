#pragma once
// Every number that bounds the local HTTP server, in one place.
// docs/web-limits.md lists the same values for operators; keep them equal.

#include <cstddef>
#include <cstdint>

namespace callerid {

// The fixed values of the listener and the dispatch (not configurable).
inline constexpr int kListenBacklog = 15;
// Module instances serving a request at the same time; the next request is
// answered 500 at once.
inline constexpr size_t kMaxActiveModules = 32;
// REST session duration; an idle session ends 1500 to 3000 ms after its
// last request.
inline constexpr int64_t kRestSessionDurationMs = 1500;

// Limits that protect the service from hostile or broken clients. Tests
// shorten the time-outs; production uses the defaults.
struct HttpLimits {
  // The request head and body together must arrive within this time from
  // the accept; otherwise the connection is closed without an answer.
  int64_t readTimeoutMs = 10000;
  // Sending the answer may take at most this long.
  int64_t writeTimeoutMs = 10000;
  // Connections open at once (accepted and not yet closed). A connection
  // beyond this takes the place of the oldest one that has not sent its
  // whole request head; when there is none it is closed at once. Parked
  // connections (accepted, request not yet arrived) count too.
  size_t maxOpenConnections = 256;
  // Worker threads that accept and serve connections. keepIdleWorkers
  // start with the server and stay; more start, up to maxWorkerThreads,
  // only while connections wait and no worker has taken one for a few
  // milliseconds (all are held by slow clients); those end after
  // idleWorkerExitMs without work.
  size_t maxWorkerThreads = 128;
  size_t keepIdleWorkers = 4;
  int64_t idleWorkerExitMs = 30000;
  // Request head: header lines after the request line, and bytes of the
  // whole head. Beyond either: 431, then the connection is closed.
  size_t maxHeaderLines = 1024;
  size_t maxHeadBytes = 64 * 1024;
  // Request body (by Content-Length). Beyond it: 413, then close.
  size_t maxBodyBytes = 1024 * 1024;
  // After an error answer, input the client still sends is read and dropped
  // for at most this long (and this many bytes) before closing, so that
  // closing with unread data does not reset the connection before the
  // client has read the answer.
  int64_t lingerMs = 1000;
  size_t lingerBytes = 4 * 1024 * 1024;
};

}  // namespace callerid
