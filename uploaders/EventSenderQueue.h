#pragma once
// Bounds the event senders that run at once.
//
// Each sender (TThreadEvent) holds a thread and a connection for as long as
// the call-log service takes to answer, up to its time-out. A service that
// accepts and never answers would otherwise make every event one more thread
// and socket until the process runs out of descriptors. So at most
// `maxInFlight` senders run at a time; further records wait here, in the
// order they were made, each with the call-log settings it was made with.
// When a sender ends, the oldest waiting record gets the next sender. Every
// record that is sent gets a TThreadEvent of its own, and `onSenderEnd`
// runs once for each of them, as without the bound.
//
// At most `maxQueued` records wait. A record arriving at a full queue
// pushes out the oldest waiting one, which is lost, and the line
// kDroppedLine (with the time) is written for it. The default, 1000 records,
// is over a minute and a half of events at the device's fastest (one per
// 100 ms poll), so more than one full 60 s time-out of a silent call-log
// service at full rate; it costs at most about half a megabyte.
//
// Thread rules: submit() may be called from any thread (the monitor) and
// never waits for a sender, a post or another submitter: it takes one short
// lock, appends, and starts a sender only if one is free. Senders end on
// their own threads, which start the next waiting record. One lock guards
// the queue and the counters; it is never held while a thread is started,
// a line is logged or a sender runs. Senders are started in submission
// order: one thread at a time starts them (the one that finds nobody
// starting), and the others leave their work to it.
//
// Lifetime: the queue must outlive every sender it started. Its owner
// closes it (no record is taken or started from then on) and waits with
// waitUntilIdle() until no sender is left before destroying it; a sender
// touches nothing of the queue once it counts as ended.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/Mutex.h"
#include "service/core/WorkerLauncher.h"
#include "service/core/WorkerThread.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

class EventSenderQueue {
 public:
  static constexpr size_t kMaxInFlight = 64;
  static constexpr size_t kMaxQueued = 1000;
  static constexpr const char* kDroppedLine = "Service EventThread Queue Full, record dropped : ";

  struct Limits {
    size_t maxInFlight = kMaxInFlight;  // at least 1
    size_t maxQueued = kMaxQueued;      // at least 1
  };

  // `onSenderEnd` runs on each sender's thread once its run is over (the
  // host hands it to the main thread and waits), before that sender's place
  // goes to the next record; what it throws is ignored.
  EventSenderQueue(UploaderContext ctx, std::function<void(WorkerThread&)> onSenderEnd);
  EventSenderQueue(UploaderContext ctx, std::function<void(WorkerThread&)> onSenderEnd,
                   Limits limits);
  EventSenderQueue(const EventSenderQueue&) = delete;
  EventSenderQueue& operator=(const EventSenderQueue&) = delete;

  // Sends `record` with `sink` now, or as soon as a sender is free. Throws
  // only what starting a sender thread throws (that record is lost).
  void submit(std::string record, EventSinkSettings sink);

  // Takes no record from now on (submit() drops it without a line) and
  // drops the records waiting for a sender, without a line; returns how
  // many waited. Senders already running go on to their end.
  size_t close();

  size_t inFlight() const;
  size_t queued() const;
  // Waits up to `ms` until no sender runs and no record waits.
  bool waitUntilIdle(int64_t ms) const;

 private:
  struct Pending {
    std::string record;
    EventSinkSettings sink;
  };
  // Starts waiting records while senders are free, unless another thread
  // is doing so already. The caller's lock is let go around each start and
  // held again on return, also when a start throws.
  void startWaiting() REQUIRES(mu_);
  void senderEnded() EXCLUDES(mu_);
  void launch(Pending pending) EXCLUDES(mu_);
  bool idle() const REQUIRES(mu_);

  UploaderContext ctx_;
  std::function<void(WorkerThread&)> onSenderEnd_;
  const Limits limits_;

  mutable platform::Mutex mu_;
  mutable std::condition_variable idleCv_;
  std::deque<Pending> waiting_ GUARDED_BY(mu_);
  size_t inFlight_ GUARDED_BY(mu_) = 0;    // senders started and not yet ended
  bool starting_ GUARDED_BY(mu_) = false;  // a thread is in startWaiting()'s loop
  bool closed_ GUARDED_BY(mu_) = false;    // close() was called
};

}  // namespace callerid
