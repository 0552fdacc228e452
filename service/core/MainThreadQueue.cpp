/*
 * Callers on any thread queue a shared Task and block on the one condition variable until its done
 * flag is set or the queue closes. The thread in run() takes tasks through runOne, which runs each
 * with the mutex released and then marks it done. close() marks every queued task done, so blocked
 * callers return. mu_ guards all shared fields, each Task's done flag included.
 */
#include "service/core/MainThreadQueue.h"

#include <exception>

namespace callerid {

void MainThreadQueue::invokeAndWait(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  platform::MutexLock lock(mu_);
  // After close() the function is dropped unrun.
  if (closed_) return;
  tasks_.push_back(task);
  cv_.notify_all();
  while (!task->done && !closed_) cv_.wait(lock.native());
}

bool MainThreadQueue::runOne(const std::function<void(const char*)>& onError) {
  platform::MutexLock lock(mu_);
  if (tasks_.empty()) return false;
  auto task = tasks_.front();
  tasks_.pop_front();
  // Released so other threads can queue work or close() while the task runs.
  lock.unlock();
  try {
    task->fn();
  } catch (const std::exception& e) {
    if (onError) onError(e.what());
  } catch (...) {
    if (onError) onError("unknown error");
  }
  lock.lock();
  // Set under the lock, so a waiter that checks it under the same lock cannot miss the wake-up.
  task->done = true;
  cv_.notify_all();
  return true;
}

void MainThreadQueue::run(const std::function<void(const char*)>& onError) {
  platform::MutexLock lock(mu_);
  loopThread_ = std::this_thread::get_id();
  while (true) {
    while (!closed_ && tasks_.empty()) cv_.wait(lock.native());
    if (closed_) break;
    // runOne takes the lock itself; close() or another runner may take the
    // task meanwhile, and the loop looks again.
    lock.unlock();
    runOne(onError);
    lock.lock();
  }
  // Cleared so runByAnotherThread reports false once the loop has left.
  loopThread_ = std::thread::id();
}

size_t MainThreadQueue::runPending() {
  size_t n = 0;
  while (runOne(nullptr)) ++n;
  return n;
}

void MainThreadQueue::close() {
  platform::MutexLock lock(mu_);
  closed_ = true;
  for (auto& t : tasks_) t->done = true;
  tasks_.clear();
  cv_.notify_all();
}

bool MainThreadQueue::runByAnotherThread() const {
  platform::MutexLock lock(mu_);
  return loopThread_ != std::thread::id() && loopThread_ != std::this_thread::get_id();
}

}  // namespace callerid
