#include "tests/support/RecordingLauncher.h"

#include <chrono>

namespace callerid {

void RecordingLauncher::startEventSender(std::string record, const EventSinkSettings& sink) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
    sinks_.push_back(sink);
  }
  cv_.notify_all();
}

void RecordingLauncher::startStatusReporter(const std::string& statusBaseUrl,
                                            const std::string& serial) {
  std::lock_guard lock(mu_);
  status_.push_back({statusBaseUrl, serial});
}

void RecordingLauncher::startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                                 const std::string& serial) {
  std::lock_guard lock(mu_);
  history_.push_back({callHistoryBaseUrl, serial});
}

std::vector<std::string> RecordingLauncher::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<EventSinkSettings> RecordingLauncher::sinks() const {
  std::lock_guard lock(mu_);
  return sinks_;
}

std::vector<RecordingLauncher::Uploader> RecordingLauncher::statusReporters() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<RecordingLauncher::Uploader> RecordingLauncher::historyUploaders() const {
  std::lock_guard lock(mu_);
  return history_;
}

void RecordingLauncher::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  sinks_.clear();
  status_.clear();
  history_.clear();
}

bool RecordingLauncher::waitForRecords(size_t n, int64_t ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return records_.size() >= n; });
}

}  // namespace callerid
