#pragma once
// A WorkerLauncher that records what the monitor starts instead of starting
// threads. Thread-safe; tests of a running monitor wait on it.

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "service/core/WorkerLauncher.h"

namespace callerid {

class RecordingLauncher : public WorkerLauncher {
 public:
  struct Uploader {
    std::string baseUrl;
    std::string serial;
  };

  void startEventSender(std::string record, const EventSinkSettings& sink) override;
  void startStatusReporter(const std::string& statusBaseUrl, const std::string& serial) override;
  void startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                const std::string& serial) override;

  std::vector<std::string> records() const;
  std::vector<EventSinkSettings> sinks() const;
  std::vector<Uploader> statusReporters() const;
  std::vector<Uploader> historyUploaders() const;
  void clear();
  // Waits (real time, up to `ms`) until at least `n` records were handed over.
  bool waitForRecords(size_t n, int64_t ms) const;

 private:
  mutable platform::Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> records_ GUARDED_BY(mu_);
  std::vector<EventSinkSettings> sinks_ GUARDED_BY(mu_);
  std::vector<Uploader> status_ GUARDED_BY(mu_);
  std::vector<Uploader> history_ GUARDED_BY(mu_);
};

}  // namespace callerid
