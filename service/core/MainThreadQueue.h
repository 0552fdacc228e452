#pragma once
// The main thread's message loop for termination notifications: an ending
// worker hands its notification over and waits until it has returned, so
// notifications run one at a time, on the main thread, in arrival order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
  bool runOne(std::unique_lock<std::mutex>& lock, const std::function<void(const char*)>& onError);

  mutable std::mutex mu_;  // guards tasks_, closed_, loopThread_ and every Task::done
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
  std::thread::id loopThread_;  // the thread inside run(); none outside it
};

}  // namespace callerid
