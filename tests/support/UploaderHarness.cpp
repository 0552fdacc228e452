/*
 * Builds uploader contexts from the harness's own members and reads back the diagnostic log file
 * that the log writes into the temp directory.
 */
#include "tests/support/UploaderHarness.h"

namespace callerid::testing {

UploaderHarness::UploaderHarness() = default;

UploaderContext UploaderHarness::context() { return context(http, clock); }

UploaderContext UploaderHarness::context(platform::HttpClient& httpClient,
                                         platform::Clock& uploaderClock) {
  return UploaderContext{state, config, log, uploaderClock, httpClient};
}

void UploaderHarness::enableLog() {
  // Writing an empty file first creates the file, or empties one left by an earlier call, before
  // the log opens it.
  dir.write("CallerIDLog.txt", "");
  log.open(dir.file("CallerIDLog.txt"));
}

std::vector<std::string> UploaderHarness::logLines() const {
  const std::string text = dir.read("CallerIDLog.txt");
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by CR LF makes a line. A trailing part without CR LF is dropped, and an empty
  // file gives an empty list.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

WorkerThread::EndWatch startWorker(std::shared_ptr<WorkerThread> worker) {
  // The watch is taken before start hands over the only reference, because after that the worker
  // may end and release itself.
  WorkerThread::EndWatch watch = worker->endWatch();
  WorkerThread::start(std::move(worker));
  return watch;
}

}  // namespace callerid::testing
