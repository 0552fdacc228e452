#pragma once
// Durable delivery of event records (CallLogDelivery 1): each record is
// written to the outbox journal (OutboxJournal.h) before its first post,
// and one delivery thread posts the records in their order, again and again
// until the call-log service takes each one (RetryPolicy.h), marking each
// in the journal once it is done. A restart sends the records still in the
// journal first.
//
// Each post carries, after the usual lines,
//   Idempotency-Key: <the record's GUID>
//   X-CallerID-Sequence: <its sequence number, counted across restarts>
// and then the signature lines when a signing key is set (EventSigning.h),
// so the receiver can drop the duplicates that at-least-once delivery
// brings (a crash between a post and its mark sends it again).
//
// Every attempt goes to the newest call-log settings known (those of the
// newest record handed in, else of the newest record in the journal with
// the configured signing key): an operator who fixes a wrong URL gets the
// backlog delivered there.
//
// Thread rules: submit() is the monitor's whole share: one lock for the
// append (with its flush) and the enqueue; it never waits for a post. The
// delivery thread holds the lock only to look at the head and to mark it,
// never across a post or a log line; start(), stop() and stats() may come
// from any thread.
//
// Lifetime: the delivery thread is a WorkerThread started through the
// owner's StartWorker hook (so the owner waits for it like its other
// workers); the outbox must outlive it. stop() makes it end (its back-off
// wait ends at once; a post in flight finishes within its time-out);
// close() does so for good.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Guid.h"
#include "platform/Mutex.h"
#include "service/core/Metrics.h"
#include "service/core/WorkerLauncher.h"
#include "service/core/WorkerThread.h"
#include "uploaders/OutboxJournal.h"
#include "uploaders/RetryPolicy.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

inline constexpr const char* kIdempotencyKeyHeader = "Idempotency-Key";
inline constexpr const char* kSequenceHeader = "X-CallerID-Sequence";

// stats() reports OutboxStats (service/core/Metrics.h): the records waiting
// and the age of the oldest since it was accepted, also across restarts.

// The journal beside the call-history file (`callHistoryNativePath` as the
// host read it), or "c:\CallLogOutbox.journal" mapped when there is none.
std::string outboxJournalPath(const std::string& callHistoryNativePath);

class CallLogOutbox {
 public:
  // Marks in the journal that make a compaction, unless the limit is lower.
  static constexpr size_t kCompactionMarks = 1024;
  static constexpr const char* kWriteFailedLine =
      "Service CallLog Outbox Write Failed, record sent once : ";

  struct Hooks {
    // The single attempt, for a record the journal did not take.
    std::function<void(std::string record, EventSinkSettings sink)> sendOnce;
    // Starts the delivery thread as one of the owner's workers; false when
    // the owner starts none any more. What it throws counts as false.
    std::function<bool(std::shared_ptr<WorkerThread>)> startWorker;
    // Jitter draws in [0, 1]; empty: a random generator of the outbox's own.
    std::function<double()> jitter{};
  };

  // `journalPath` is asked once, when the outbox first opens.
  CallLogOutbox(UploaderContext ctx, platform::GuidSource& guids,
                std::function<std::string()> journalPath, Hooks hooks);
  CallLogOutbox(const CallLogOutbox&) = delete;
  CallLogOutbox& operator=(const CallLogOutbox&) = delete;

  // Lets deliveries run again after stop(). With `open`, or when it is
  // open already, also opens the outbox (recovery) and starts the delivery
  // thread unless one runs; otherwise the first submission does that.
  void start(bool open = true) EXCLUDES(mu_);
  // Accepts `record` (journal, then queue) and wakes the delivery thread,
  // starting it unless stop() came last; a record the journal cannot take
  // goes to Hooks::sendOnce.
  void submit(std::string record, const EventSinkSettings& sink) EXCLUDES(mu_);
  // The delivery thread ends soon; records stay for the next start().
  void stop() EXCLUDES(mu_);
  // As stop(), and no delivery thread starts any more.
  void close() EXCLUDES(mu_);

  // nullopt until the outbox was opened.
  std::optional<OutboxStats> stats() const EXCLUDES(mu_);
  bool deliveryRunning() const EXCLUDES(mu_);

 private:
  friend class CallLogDeliveryThread;
  struct Pending {
    OutboxEntry entry;
    int64_t acceptedMonotonicMs = 0;
  };
  struct Attempt {
    AttemptOutcome outcome = AttemptOutcome::Retry;
    std::string what;                       // "HTTP 503", "no answer (connect)"
    std::optional<int64_t> retryAfterMs{};  // asked for by the answer
  };

  // The delivery thread's run.
  void deliver(const platform::StopSignal& terminate) EXCLUDES(mu_);
  Attempt attempt(const OutboxEntry& entry, const EventSinkSettings& sink);
  void finish(uint64_t sequence) EXCLUDES(mu_);
  // Waits `ms` on ctx.clock; false when the thread is to end.
  bool waitUnlessEnding(int64_t ms, const platform::StopSignal& terminate) EXCLUDES(mu_);
  bool endingLocked(const platform::StopSignal& terminate) const REQUIRES(mu_);
  void ensureDelivery() EXCLUDES(mu_);
  // Reads the journal the first time; returns the lines to write.
  std::vector<std::string> openLocked() REQUIRES(mu_);
  std::vector<OutboxEntry> liveLocked() const REQUIRES(mu_);
  // Marks `sequence` done in the journal and compacts when due.
  void markLocked(uint64_t sequence) REQUIRES(mu_);
  double jitter();
  std::string atClock(int64_t delayMs);
  void writeLines(const std::vector<std::string>& lines);

  UploaderContext ctx_;
  platform::GuidSource& guids_;
  std::function<std::string()> journalPath_;
  Hooks hooks_;
  std::mt19937 random_;  // delivery thread only

  mutable platform::Mutex mu_;
  std::condition_variable wakeCv_;
  std::unique_ptr<OutboxJournal> journal_ GUARDED_BY(mu_);
  std::deque<Pending> pending_ GUARDED_BY(mu_);
  uint64_t nextSequence_ GUARDED_BY(mu_) = 1;
  // The record whose post is under way (0: none); the limit passes it over.
  uint64_t postingSequence_ GUARDED_BY(mu_) = 0;
  EventSinkSettings newestSink_ GUARDED_BY(mu_);
  size_t limit_ GUARDED_BY(mu_) = 10000;
  bool running_ GUARDED_BY(mu_) = false;  // a delivery thread was started and has not left
  bool stopped_ GUARDED_BY(mu_) = false;  // stop() came after the last start()
  bool closed_ GUARDED_BY(mu_) = false;
  // Cuts the current back-off wait short; replaced at each stop().
  std::shared_ptr<platform::StopSignal> wake_ GUARDED_BY(mu_);
};

}  // namespace callerid
