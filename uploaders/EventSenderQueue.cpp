#include "uploaders/EventSenderQueue.h"

#include <chrono>
#include <memory>
#include <utility>

#include "uploaders/TThreadEvent.h"

namespace callerid {

EventSenderQueue::EventSenderQueue(UploaderContext ctx,
                                   std::function<void(WorkerThread&)> onSenderEnd)
    : EventSenderQueue(ctx, std::move(onSenderEnd), Limits{}) {}

EventSenderQueue::EventSenderQueue(UploaderContext ctx,
                                   std::function<void(WorkerThread&)> onSenderEnd, Limits limits)
    : ctx_(ctx),
      onSenderEnd_(std::move(onSenderEnd)),
      limits_{limits.maxInFlight < 1 ? 1 : limits.maxInFlight,
              limits.maxQueued < 1 ? 1 : limits.maxQueued} {}

void EventSenderQueue::submit(std::string record, EventSinkSettings sink) {
  platform::MutexLock lock(mu_);
  if (closed_) return;
  bool dropped = false;
  if (waiting_.size() >= limits_.maxQueued) {
    waiting_.pop_front();
    dropped = true;
  }
  waiting_.push_back(Pending{std::move(record), std::move(sink)});
  if (dropped) {
    lock.unlock();
    ctx_.log.write(kDroppedLine);
    lock.lock();
  }
  startWaiting();
}

void EventSenderQueue::senderEnded() {
  platform::MutexLock lock(mu_);
  --inFlight_;
  startWaiting();
}

void EventSenderQueue::startWaiting() {
  // The thread already starting senders sees this caller's change on its
  // next round, so the order of starts stays the order of submission.
  if (starting_) return;
  starting_ = true;
  while (inFlight_ < limits_.maxInFlight && !waiting_.empty()) {
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    ++inFlight_;
    mu_.unlock();
    try {
      launch(std::move(next));
    } catch (...) {
      // No thread: the record is lost like a failed post. The rest wait for
      // the next end or the next record.
      mu_.lock();
      --inFlight_;
      starting_ = false;
      if (idle()) idleCv_.notify_all();
      throw;
    }
    mu_.lock();
  }
  starting_ = false;
  // Notified under the lock: a waiter may destroy the queue once it sees
  // idle, and nothing here touches the queue after the unlock.
  if (idle()) idleCv_.notify_all();
}

void EventSenderQueue::launch(Pending pending) {
  auto sender =
      std::make_shared<TThreadEvent>(ctx_, std::move(pending.record), std::move(pending.sink));
  sender->setOnTerminate([this](WorkerThread& ended) {
    try {
      if (onSenderEnd_) onSenderEnd_(ended);
    } catch (...) {
    }
    senderEnded();
  });
  WorkerThread::start(std::move(sender));
}

size_t EventSenderQueue::close() {
  platform::MutexLock lock(mu_);
  closed_ = true;
  const size_t dropped = waiting_.size();
  waiting_.clear();
  if (idle()) idleCv_.notify_all();
  return dropped;
}

size_t EventSenderQueue::inFlight() const {
  platform::MutexLock lock(mu_);
  return inFlight_;
}

size_t EventSenderQueue::queued() const {
  platform::MutexLock lock(mu_);
  return waiting_.size();
}

bool EventSenderQueue::idle() const { return inFlight_ == 0 && waiting_.empty() && !starting_; }

bool EventSenderQueue::waitUntilIdle(int64_t ms) const {
  platform::MutexLock lock(mu_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!idle()) {
    if (idleCv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return idle();
  }
  return true;
}

}  // namespace callerid
