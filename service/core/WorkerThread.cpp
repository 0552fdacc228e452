#include "service/core/WorkerThread.h"

#include <chrono>
#include <thread>

namespace callerid {

void WorkerThread::start(std::shared_ptr<WorkerThread> worker) {
  // A worker whose thread could not be made has ended too: whoever waits
  // for its end must not wait for ever.
  EndWatch end = worker->end_;
  try {
    launch(std::move(worker));
  } catch (...) {
    end.markEnded();
    throw;
  }
}

void WorkerThread::launch(std::shared_ptr<WorkerThread> worker) {
  std::thread([self = std::move(worker)]() mutable {
    try {
      self->Execute();
    } catch (...) {
      // A worker's run ends on an escaped error like on a normal return.
    }
    if (self->onTerminate_) {
      try {
        self->onTerminate_(*self);
      } catch (...) {
      }
    }
    self->markEnded();
    self.reset();  // the worker releases itself here
  }).detach();
}

void WorkerThread::terminate() { stop_.signal(); }

void WorkerThread::setOnTerminate(std::function<void(WorkerThread&)> notify) {
  onTerminate_ = std::move(notify);
}

void WorkerThread::markEnded() { end_.markEnded(); }

void WorkerThread::EndWatch::markEnded() {
  {
    platform::MutexLock lock(state_->mu);
    state_->ended = true;
  }
  state_->cv.notify_all();
}

bool WorkerThread::ended() const { return end_.ended(); }
bool WorkerThread::waitForEnd(int64_t ms) const { return end_.waitForEnd(ms); }

bool WorkerThread::EndWatch::ended() const {
  platform::MutexLock lock(state_->mu);
  return state_->ended;
}

bool WorkerThread::EndWatch::waitForEnd(int64_t ms) const {
  platform::MutexLock lock(state_->mu);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!state_->ended) {
    if (state_->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      return state_->ended;
    }
  }
  return true;
}

}  // namespace callerid
