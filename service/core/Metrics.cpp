/*
 * Gives names to the stream, outcome and device enums and maps line codes to gauge slots.
 * PublicationSignal keeps a publication count and a wake count under one mutex, and waiters
 * compare them with a Mark taken earlier. Metrics updates and reads separate atomics, so a reader
 * may see one post in some counters and not yet in others.
 */
#include "service/core/Metrics.h"

#include <algorithm>
#include <chrono>

namespace callerid {

std::string_view postStreamName(PostStream stream) {
  switch (stream) {
    case PostStream::Event: return "event";
    case PostStream::Status: return "status";
    case PostStream::History: return "history";
  }
  return "unknown";
}

std::string_view postOutcomeName(PostOutcome outcome) {
  switch (outcome) {
    case PostOutcome::Ok: return "ok";
    case PostOutcome::Refused: return "refused";
    case PostOutcome::Failed: return "failed";
  }
  return "unknown";
}

// Without an answer the outcome is Failed, 200..299 is Ok, and any other answer, such as 404 or
// 199, is Refused.
PostOutcome postOutcomeOf(std::optional<int> answeredStatus) {
  if (!answeredStatus) return PostOutcome::Failed;
  return *answeredStatus >= 200 && *answeredStatus < 300 ? PostOutcome::Ok : PostOutcome::Refused;
}

std::string_view deviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::Unknown: return "unknown";
    case DeviceState::NoLibrary: return "no-library";
    case DeviceState::Disconnected: return "disconnected";
    case DeviceState::Connected: return "connected";
  }
  return "unknown";
}

// Linear search of the table. An unlisted code such as 5 gives kLineStates.size(), which is 8, the
// "other" slot, the last of the 9.
size_t lineStateSlot(int64_t code) {
  for (size_t i = 0; i < kLineStates.size(); ++i) {
    if (kLineStates[i].code == code) return i;
  }
  return kLineStates.size();
}

void PublicationSignal::notify() {
  {
    platform::MutexLock lock(mu_);
    // Changed under the lock and notified after it is released. A waiter holding an older Mark
    // then sees the new sequence even if it was not yet waiting.
    ++mark_.sequence;
  }
  cv_.notify_all();
}

PublicationSignal::Mark PublicationSignal::mark() const {
  platform::MutexLock lock(mu_);
  return mark_;
}

PublicationSignal::Mark PublicationSignal::waitForChange(Mark seen, int64_t timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
  platform::MutexLock lock(mu_);
  // The loop absorbs spurious wake-ups. The return value is the mark either way, so the caller
  // compares it with `seen` to tell a change from a time-out.
  while (mark_ == seen) {
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  return mark_;
}

void PublicationSignal::wake() {
  {
    platform::MutexLock lock(mu_);
    ++mark_.wakes;
  }
  cv_.notify_all();
}

void Metrics::pollCompleted(int64_t monotonicMs) {
  polls_.fetch_add(1, std::memory_order_relaxed);
  lastPollMs_.store(monotonicMs);
}

void Metrics::eventSeen(uint8_t code) {
  // Codes 31 and above share slot 31. For example, 200 is counted there.
  events_[std::min<size_t>(code, kEventCodeSlots - 1)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::setLineStates(const std::array<uint32_t, kLineStateSlots>& counts) {
  for (size_t i = 0; i < counts.size(); ++i) lines_[i].store(counts[i], std::memory_order_relaxed);
}

void Metrics::postEnded(PostStream stream, PostOutcome outcome, int64_t durationMs) {
  const auto s = static_cast<size_t>(stream);
  // Flat index stream * 3 + outcome. For example, History (2) with Failed (2) gives 8.
  posts_[s * kPostOutcomeCount + static_cast<size_t>(outcome)].fetch_add(1);
  Durations& d = durations_[s];
  durationMs = std::max<int64_t>(0, durationMs);
  // The first bound at or above the duration wins, so 30 ms lands at index 3 (bound 50). Over
  // 30000 ms no bucket is hit, but the sum and count still include the post.
  for (size_t i = 0; i < kPostBucketsMs.size(); ++i) {
    if (durationMs <= kPostBucketsMs[i]) {
      d.buckets[i].fetch_add(1);
      break;
    }
  }
  d.sumMs.fetch_add(durationMs);
  d.count.fetch_add(1);
}

size_t Metrics::statusSlot(int status) {
  // Statuses 100..599 map to 0..499, so 404 gives 304. Anything else gives 500, the shared extra
  // slot.
  if (status < kFirstStatus || status >= kFirstStatus + kStatusSlots) return kStatusSlots;
  return static_cast<size_t>(status - kFirstStatus);
}

void Metrics::httpAnswered(int status) { http_[statusSlot(status)].fetch_add(1); }

std::optional<int64_t> Metrics::lastPollMs() const {
  const int64_t ms = lastPollMs_.load();
  // INT64_MIN is the initial value, before any poll.
  if (ms == INT64_MIN) return std::nullopt;
  return ms;
}

uint64_t Metrics::posts(PostStream stream, PostOutcome outcome) const {
  return posts_[static_cast<size_t>(stream) * kPostOutcomeCount + static_cast<size_t>(outcome)]
      .load();
}

Metrics::PostHistogram Metrics::postDurations(PostStream stream) const {
  const Durations& d = durations_[static_cast<size_t>(stream)];
  PostHistogram out;
  // Buckets and count are separate atomics, so a post that ends during the
  // read may be in one and not yet in the other. The count must never be
  // below the last finite bucket (the format requires it): take the larger.
  out.count = d.count.load();
  // Running sums make the buckets cumulative. For example, 2, 0, 3 becomes 2, 2, 5.
  uint64_t running = 0;
  for (size_t i = 0; i < kPostBucketsMs.size(); ++i) {
    running += d.buckets[i].load();
    out.cumulative[i] = running;
  }
  out.count = std::max(out.count, running);
  out.sumMs = d.sumMs.load();
  return out;
}

uint64_t Metrics::httpAnswers(int status) const { return http_[statusSlot(status)].load(); }

}  // namespace callerid
