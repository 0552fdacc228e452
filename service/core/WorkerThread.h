#pragma once
// Base of the service's worker threads (monitor, status reporter, call-history
// uploader, event sender).
//
// Lifetime: a worker "releases itself". start() launches a detached thread
// that holds the only owning reference until Execute() has returned and the
// end notification has run; the host keeps std::weak_ptr references, so a
// reference to an ended worker can never be used. Anyone may wait for the end
// through waitForEnd(), which does not need the worker object to be alive.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace callerid {

class WorkerThread {
 public:
  virtual ~WorkerThread() = default;

  // Launches `worker` on a new detached thread running Execute(). When no
  // thread can be made it throws, and the worker counts as ended.
  static void start(std::shared_ptr<WorkerThread> worker);

  // Asks the worker to end; never waits. Interruptible waits on
  // terminateSignal() return at once.
  void terminate();
  bool terminateRequested() const { return stop_.signalled(); }
  const platform::StopSignal& terminateSignal() const { return stop_; }

  // Runs on the worker's thread after Execute() returns (for the host: it
  // hands the notification to the main thread and waits for it).
  void setOnTerminate(std::function<void(WorkerThread&)> notify);

  // True once Execute() has returned and the end notification has run.
  bool ended() const;
  // Waits up to `ms` for the end; true when ended.
  bool waitForEnd(int64_t ms) const;

  // A handle to wait for the end of a worker that may already be gone.
  class EndWatch {
   public:
    bool ended() const;
    bool waitForEnd(int64_t ms) const;

   private:
    friend class WorkerThread;
    void markEnded();
    struct State {
      mutable platform::Mutex mu;
      mutable std::condition_variable cv;
      bool ended GUARDED_BY(mu) = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };
  EndWatch endWatch() const { return end_; }

 protected:
  virtual void Execute() = 0;

 private:
  static void launch(std::shared_ptr<WorkerThread> worker);
  void markEnded();

  platform::StopSignal stop_;
  std::function<void(WorkerThread&)> onTerminate_;  // set before start()
  EndWatch end_;
};

}  // namespace callerid
