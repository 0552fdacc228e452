// What the two floor servers (http_floor.cpp on Linux, winsock_floor.cpp for
// Windows) share: their options, the fixed answer they write and the scan
// for the end of a request head. Standard C++ only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace floorbench {

// Reads up to the blank line that ends a request head, across reads; a
// client that sends more than kMaxBytes without one is to be dropped.
class HeadEnd {
 public:
  static constexpr size_t kMaxBytes = 16 * 1024;

  // Returns true once the head is complete. Bytes after its end (a body,
  // a pipelined request) are not looked at: the answer closes the connection.
  bool feed(const char* data, size_t size) {
    bytes_ += size;
    for (size_t i = 0; i < size && !done(); ++i) {
      // On a mismatch the byte may itself start the terminator again.
      matched_ = data[i] == kEnd[matched_] ? matched_ + 1 : (data[i] == kEnd[0] ? 1 : 0);
    }
    return done();
  }
  bool done() const { return matched_ == kEnd.size(); }
  bool tooLong() const { return !done() && bytes_ > kMaxBytes; }

 private:
  static constexpr std::string_view kEnd = "\r\n\r\n";
  size_t matched_ = 0;
  size_t bytes_ = 0;
};

// The command line: --port P --answer FILE [--threads N] [--mode M]
// [--backlog B], with `mode` one of `modes` (the first is the default) and
// B the listen backlog (0: the program's own default; 15 gives the floor
// the service's backlog, whose overflow under many simultaneous connects
// shows as SYN retries of a second). Exits with a usage line
// on anything else; loads the answer and exits if it is missing or empty.
struct Options {
  unsigned port = 0;
  std::string answer;
  unsigned threads = 0;
  std::string mode;
  int backlog = 0;
};

inline Options parseOptions(int argc, char** argv, const char* program, unsigned defaultThreads,
                            std::initializer_list<std::string_view> modes) {
  Options o;
  o.threads = defaultThreads;
  o.mode = *modes.begin();
  long port = -1;
  const char* answerPath = nullptr;
  bool ok = argc % 2 == 1;
  for (int i = 1; ok && i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--port")
      port = std::strtol(argv[i + 1], nullptr, 10);
    else if (opt == "--answer")
      answerPath = argv[i + 1];
    else if (opt == "--threads")
      o.threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (opt == "--mode")
      o.mode = argv[i + 1];
    else if (opt == "--backlog")
      o.backlog = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
    else
      ok = false;
  }
  bool knownMode = false;
  for (std::string_view m : modes) knownMode = knownMode || m == o.mode;
  if (!ok || port < 0 || port > 65535 || !answerPath || o.threads == 0 || !knownMode ||
      o.backlog < 0) {
    std::string list;
    for (std::string_view m : modes) list += (list.empty() ? "" : "|") + std::string(m);
    std::fprintf(stderr,
                 "usage: %s --port P --answer FILE [--threads N] [--mode %s] [--backlog B]\n",
                 program, list.c_str());
    std::exit(2);
  }
  o.port = static_cast<unsigned>(port);
  std::ifstream in(answerPath, std::ios::binary);
  o.answer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (o.answer.empty()) {
    std::fprintf(stderr, "%s: %s is missing or empty\n", program, answerPath);
    std::exit(1);
  }
  return o;
}

}  // namespace floorbench
