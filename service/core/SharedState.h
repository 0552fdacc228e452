#pragma once
// Process-wide values that several threads share without the model lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Mutex.h"
#include "service/core/Metrics.h"

namespace callerid {

// A text replaced whole by one writer and read by any thread. A reader
// always gets the old or the new text complete, never a torn one, and
// never waits for the model lock: the swap is of an immutable string.
class PublishedText {
 public:
  PublishedText() = default;
  explicit PublishedText(std::string initial);
  std::string get() const;
  std::shared_ptr<const std::string> snapshot() const;
  void set(std::string text);

 private:
  // Guards only the pointer copy and swap; held for nanoseconds, never
  // across I/O, and unrelated to the monitor's model lock.
  mutable platform::Mutex mu_;
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_) = std::make_shared<const std::string>();
};

// The host's shared state. Each member says who writes it.
struct SharedState {
  // StartServing clears it, StopServing sets it; uploaders poll it.
  std::atomic<bool> ServiceStopping{false};
  // StartServing stores the configured port (full 32-bit value).
  std::atomic<int32_t> ServerPort{0};
  // The monitor, at the start of each run.
  PublishedText LocalAddress;
  // ServiceCreate (empty), StartServing ("initializing."), the monitor.
  PublishedText StatusText;
  PublishedText CallHistoryText;
  // ServiceCreate (from the registry); the monitor empties it when the
  // history file cannot be used.
  PublishedText CallHistoryFilePath;
  // Counters for the operations listener; every subsystem updates them,
  // none reads them but the listener. `metrics.publications` is notified
  // each time the monitor has replaced StatusText and CallHistoryText.
  Metrics metrics;
};

}  // namespace callerid
