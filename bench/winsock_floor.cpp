// The floor of "one connection per request" for a 32-bit Windows program on
// this machine (under Wine here): blocking Winsock calls only, accept, read
// until the end of the request head, write fixed bytes (the service's own
// GetStatus answer, captured by bench/wine-http.sh), close. Whatever the
// service spends beyond this is ours; what this spends is the platform's.
//
//   winsock_floor.exe --port P --answer FILE [--mode accept|handoff|thread] [--threads N]
//   [--backlog B]
//
// Prints "listening on 127.0.0.1:P" when ready; runs until killed. Binds
// 127.0.0.1 only.
//
// Modes (bench/wine-http.sh uses the default, the fastest under Wine 8 here;
// the others are kept to check that choice):
//   accept   N threads (default 2) each block in accept() on the one
//            listener and serve what they took: no hand-over at all.
//   handoff  one thread blocks in accept() and queues each connection for a
//            pool of N threads.
//   thread   one thread blocks in accept() and starts a thread per connection.
// Measured side by side under Wine 8 on this 2-core machine (medians of 5,
// noisy): accept with 1 or 2 threads 8-9k requests/s at 8 connections and
// 11k at 64; with 3-4 threads, or handing off to a pool, 4-9k; a thread per
// connection 1.1-1.6k (each thread start is a round trip to wineserver).
//
// Thread rule: a connection belongs to exactly one thread from accept (or
// from the queue) to closesocket; the answer is read-only once loaded.

#include "bench/floor_common.h"

#include <winsock2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kThreadStackBytes = 64 * 1024;

std::string answer;  // loaded before any thread starts, read-only after

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "winsock_floor: %s: error %d\n", what, WSAGetLastError());
  std::exit(1);
}

void serve(SOCKET s) {
  char buf[4096];
  floorbench::HeadEnd head;
  while (!head.done()) {
    int got = recv(s, buf, sizeof buf, 0);
    if (got <= 0 || (head.feed(buf, static_cast<size_t>(got)), head.tooLong())) {
      closesocket(s);
      return;
    }
  }
  size_t written = 0;
  while (written < answer.size()) {
    int put = send(s, answer.data() + written, static_cast<int>(answer.size() - written), 0);
    if (put <= 0) break;
    written += static_cast<size_t>(put);
  }
  closesocket(s);
}

// Connections handed from the accept loop to the pool.
class Queue {
 public:
  void push(SOCKET s) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(s);
    }
    ready_.notify_one();
  }
  SOCKET pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    SOCKET s = items_.front();
    items_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<SOCKET> items_;
};

SOCKET acceptOne(SOCKET listener) {
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s != INVALID_SOCKET) return s;
    // A client that gave up before the accept, or out of resources for a
    // moment: the listener itself is still good.
    Sleep(WSAGetLastError() == WSAECONNRESET ? 0 : 1);
  }
}

DWORD WINAPI connectionThread(void* arg) {
  serve(static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(arg)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const floorbench::Options options =
      floorbench::parseOptions(argc, argv, "winsock_floor.exe", 2, {"accept", "handoff", "thread"});
  answer = options.answer;
  const std::string& mode = options.mode;
  const unsigned threads = options.threads;

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::fprintf(stderr, "winsock_floor: WSAStartup failed\n");
    return 1;
  }
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(options.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (listen(listener, options.backlog > 0 ? options.backlog : SOMAXCONN) != 0) fail("listen");
  int len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  std::vector<std::thread> pool;
  Queue queue;
  if (mode == "accept") {
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([listener] {
        for (;;) serve(acceptOne(listener));
      });
  } else if (mode == "handoff") {
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&queue] {
        for (;;) serve(queue.pop());
      });
  }
  std::printf("listening on 127.0.0.1:%u, %s, %u threads, answer %u bytes\n", ntohs(addr.sin_port),
              mode.c_str(), mode == "thread" ? 0u : threads, static_cast<unsigned>(answer.size()));
  std::fflush(stdout);

  if (mode == "accept") {
    for (auto& t : pool) t.join();  // never returns: the program ends when killed
  } else if (mode == "handoff") {
    for (;;) queue.push(acceptOne(listener));
  } else {
    for (;;) {
      SOCKET s = acceptOne(listener);
      // Small stacks: what a thread costs to create is mostly its stack.
      HANDLE h = CreateThread(nullptr, kThreadStackBytes, connectionThread,
                              reinterpret_cast<void*>(static_cast<UINT_PTR>(s)),
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      if (h)
        CloseHandle(h);
      else
        closesocket(s);
    }
  }
  return 0;
}
