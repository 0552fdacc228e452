/*
 * Records each worker start the monitor asks for in lists under one mutex instead of starting
 * anything, and hands out copies of those lists. Only an event-sender start signals the condition
 * variable, so waitForRecords wakes on records alone. clear empties all four lists but wakes no
 * waiter.
 */
#include "tests/support/RecordingLauncher.h"

#include <chrono>

namespace callerid {

// The record and its sink are pushed together under one lock, so records() and sinks() stay
// index-aligned. The notify comes after the lock is released, so a woken waiter can take the lock
// at once.
void RecordingLauncher::startEventSender(std::string record, const EventSinkSettings& sink) {
  {
    platform::MutexLock lock(mu_);
    records_.push_back(std::move(record));
    sinks_.push_back(sink);
  }
  cv_.notify_all();
}

void RecordingLauncher::startStatusReporter(const std::string& statusBaseUrl,
                                            const std::string& serial) {
  platform::MutexLock lock(mu_);
  status_.push_back({statusBaseUrl, serial});
}

void RecordingLauncher::startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                                 const std::string& serial) {
  platform::MutexLock lock(mu_);
  history_.push_back({callHistoryBaseUrl, serial});
}

std::vector<std::string> RecordingLauncher::records() const {
  platform::MutexLock lock(mu_);
  return records_;
}

std::vector<EventSinkSettings> RecordingLauncher::sinks() const {
  platform::MutexLock lock(mu_);
  return sinks_;
}

std::vector<RecordingLauncher::Uploader> RecordingLauncher::statusReporters() const {
  platform::MutexLock lock(mu_);
  return status_;
}

std::vector<RecordingLauncher::Uploader> RecordingLauncher::historyUploaders() const {
  platform::MutexLock lock(mu_);
  return history_;
}

void RecordingLauncher::clear() {
  platform::MutexLock lock(mu_);
  records_.clear();
  sinks_.clear();
  status_.clear();
  history_.clear();
}

// The loop checks the count again after every wakeup, so spurious wakeups are absorbed. On timeout
// the count is checked once more, so a record that lands at the deadline still counts. A zero or
// negative ms returns true only if n records are already there.
bool RecordingLauncher::waitForRecords(size_t n, int64_t ms) const {
  platform::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (records_.size() < n) {
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      return records_.size() >= n;
    }
  }
  return true;
}

}  // namespace callerid
