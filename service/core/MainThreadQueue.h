#pragma once
// The main thread's message loop for termination notifications: an ending
// worker hands its notification over and waits until it has returned, so
// notifications run one at a time, on the main thread, in arrival order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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

 private:
  struct Task {
    std::function<void()> fn;
    bool done = false;
  };
  bool runOne(std::unique_lock<std::mutex>& lock, const std::function<void(const char*)>& onError);

  std::mutex mu_;  // guards tasks_, closed_ and every Task::done
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace callerid
