#pragma once
// The main thread's message loop for termination notifications: an ending
// worker hands its notification over and waits until it has returned, so
// notifications run one at a time, on the main thread, in arrival order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Mutex.h"

namespace callerid {

class MainThreadQueue {
 public:
  // Any thread: runs `fn` on the main thread and waits for it to return.
  // After close() nothing runs and the call returns at once, so a worker
  // ending during process shutdown never hangs.
  void invokeAndWait(std::function<void()> fn);

  // Main thread: runs queued work until close(). Errors escaping a task are
  // passed to `onError` (if set) and the loop goes on.
  void run(const std::function<void(const char* what)>& onError = nullptr);
  // Runs what is queued now; returns how many tasks ran (tests, pumps).
  size_t runPending();
  // Ends run() and refuses new work; pending callers are released.
  void close();
  // True while a thread other than the caller is inside run(). When none
  // is, a caller that waits for workers whose end notifications are queued
  // here must run them itself (runPending), or it waits for ever.
  bool runByAnotherThread() const;

 private:
  struct Task {
    std::function<void()> fn;
    bool done = false;
  };
  // Runs the oldest task, if any, with the lock let go while it runs;
  // false when none waits.
  bool runOne(const std::function<void(const char*)>& onError) EXCLUDES(mu_);

  // Also guards every Task::done, which the analysis cannot tie to a lock
  // outside the Task.
  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread::id loopThread_ GUARDED_BY(mu_);  // the thread inside run(); none outside it
};

}  // namespace callerid
