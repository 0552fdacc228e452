#pragma once
// Counters and gauges of the running service, for the operations listener.
// The monitor, the uploaders and the local HTTP server update them; the
// operations listener reads them. Every member is an atomic (or a pointer
// swap): updating never blocks, never allocates and changes nothing the
// service sends or logs. The host owns the one Metrics object of the
// process (in SharedState).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/Mutex.h"

namespace callerid {

// The three posting streams: event records, status, call history.
enum class PostStream { Event = 0, Status = 1, History = 2 };
inline constexpr size_t kPostStreamCount = 3;
std::string_view postStreamName(PostStream stream);

// How a post ended: a 2xx answer, another answer, or none (connect or
// transport failure, time-out).
enum class PostOutcome { Ok = 0, Refused = 1, Failed = 2 };
inline constexpr size_t kPostOutcomeCount = 3;
std::string_view postOutcomeName(PostOutcome outcome);
PostOutcome postOutcomeOf(std::optional<int> answeredStatus);

// The device as the monitor last saw it.
enum class DeviceState { Unknown = 0, NoLibrary = 1, Disconnected = 2, Connected = 3 };
// "connected", "disconnected", "no-library" or "unknown" (no monitor run yet).
std::string_view deviceStateName(DeviceState state);

// What the durable call-log store holds, when there is one.
struct OutboxStats {
  uint64_t depth = 0;       // records waiting
  int64_t oldestAgeMs = 0;  // age of the oldest one (0 when empty)
};
// Asked on every scrape and health check; empty function or nullopt: no store.
using OutboxProbe = std::function<std::optional<OutboxStats>()>;

// The line states the monitor publishes, by the line entry's code. The codes
// are the monitor page's vocabulary; a code outside this table is "other".
struct LineStateName {
  int code;
  std::string_view name;
};
inline constexpr std::array<LineStateName, 8> kLineStates{{{-1, "not_reported"},
                                                           {0, "inaccessible"},
                                                           {1, "hang_up"},
                                                           {2, "disconnect"},
                                                           {3, "idle"},
                                                           {4, "dial"},
                                                           {6, "ring"},
                                                           {8, "answer"}}};
inline constexpr size_t kLineStateSlots = kLineStates.size() + 1;  // + "other"
// The slot of a line code in the per-state gauges (the last one: other).
size_t lineStateSlot(int64_t code);

// Wakes whoever follows the published texts. The monitor's side (notify)
// holds a lock for a counter increment only and never waits for a reader.
class PublicationSignal {
 public:
  // Where the signal stood: publications and wake-ups so far.
  struct Mark {
    uint64_t sequence = 0;
    uint64_t wakes = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  // Monitor: the published texts were just replaced.
  void notify() EXCLUDES(mu_);
  Mark mark() const EXCLUDES(mu_);
  // Waits up to `timeoutMs` until the signal has moved on from `seen` (a
  // publication or a wake() since); returns where it stands then. Nothing
  // that happened after `seen` was taken is missed.
  Mark waitForChange(Mark seen, int64_t timeoutMs) EXCLUDES(mu_);
  // Wakes every waiter (a reader that stops, or has news of its own).
  void wake() EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  Mark mark_ GUARDED_BY(mu_);
};

class Metrics {
 public:
  // Upper bounds of the post duration histogram, in milliseconds.
  static constexpr std::array<int64_t, 12> kPostBucketsMs{5,   10,   25,   50,   100,   250,
                                                          500, 1000, 2500, 5000, 10000, 30000};
  // Event codes counted one by one; higher codes count as the last slot.
  static constexpr size_t kEventCodeSlots = 32;

  // Monitor, after each completed poll (the device answered), with the
  // clock's monotonic milliseconds.
  void pollCompleted(int64_t monotonicMs);
  // Monitor: an event code other than 0 came from a poll.
  void eventSeen(uint8_t code);
  void setDeviceState(DeviceState state) { deviceState_.store(state); }
  // Monitor, at each publication: how many lines are in each state.
  void setLineStates(const std::array<uint32_t, kLineStateSlots>& counts);
  // Uploaders: one post has ended.
  void postEnded(PostStream stream, PostOutcome outcome, int64_t durationMs);
  // Local HTTP server: an answer with `status` went out (or was attempted).
  void httpAnswered(int status);
  // Host, once per process.
  void setProcessStartSeconds(int64_t unixSeconds) { processStartSeconds_.store(unixSeconds); }

  struct PostHistogram {
    std::array<uint64_t, kPostBucketsMs.size()> cumulative{};  // le each bound
    uint64_t count = 0;
    int64_t sumMs = 0;
  };

  uint64_t polls() const { return polls_.load(); }
  // Monotonic milliseconds of the last completed poll; nullopt before it.
  std::optional<int64_t> lastPollMs() const;
  uint64_t events(size_t slot) const { return events_[slot].load(); }
  DeviceState deviceState() const { return deviceState_.load(); }
  uint32_t linesInState(size_t slot) const { return lines_[slot].load(); }
  uint64_t posts(PostStream stream, PostOutcome outcome) const;
  PostHistogram postDurations(PostStream stream) const;
  // Answers by status code, 100..599; any code outside that range is
  // counted together with the others outside it (ask for 0).
  uint64_t httpAnswers(int status) const;
  int64_t processStartSeconds() const { return processStartSeconds_.load(); }

  PublicationSignal publications;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatusSlots = 500;
  static size_t statusSlot(int status);

  std::atomic<uint64_t> polls_{0};
  std::atomic<int64_t> lastPollMs_{INT64_MIN};
  std::array<std::atomic<uint64_t>, kEventCodeSlots> events_{};
  std::atomic<DeviceState> deviceState_{DeviceState::Unknown};
  std::array<std::atomic<uint32_t>, kLineStateSlots> lines_{};
  std::array<std::atomic<uint64_t>, kPostStreamCount * kPostOutcomeCount> posts_{};
  struct Durations {
    std::array<std::atomic<uint64_t>, kPostBucketsMs.size()> buckets{};  // not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> sumMs{0};
  };
  std::array<Durations, kPostStreamCount> durations_{};
  std::array<std::atomic<uint64_t>, kStatusSlots + 1> http_{};  // last slot: out of range
  std::atomic<int64_t> processStartSeconds_{0};
};

}  // namespace callerid
