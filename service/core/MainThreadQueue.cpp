#include "service/core/MainThreadQueue.h"

#include <exception>

namespace callerid {

void MainThreadQueue::invokeAndWait(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  std::unique_lock lock(mu_);
  if (closed_) return;
  tasks_.push_back(task);
  cv_.notify_all();
  cv_.wait(lock, [&] { return task->done || closed_; });
}

bool MainThreadQueue::runOne(std::unique_lock<std::mutex>& lock,
                             const std::function<void(const char*)>& onError) {
  if (tasks_.empty()) return false;
  auto task = tasks_.front();
  tasks_.pop_front();
  lock.unlock();
  try {
    task->fn();
  } catch (const std::exception& e) {
    if (onError) onError(e.what());
  } catch (...) {
    if (onError) onError("unknown error");
  }
  lock.lock();
  task->done = true;
  cv_.notify_all();
  return true;
}

void MainThreadQueue::run(const std::function<void(const char*)>& onError) {
  std::unique_lock lock(mu_);
  loopThread_ = std::this_thread::get_id();
  while (true) {
    cv_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
    if (closed_) break;
    runOne(lock, onError);
  }
  loopThread_ = std::thread::id();
}

size_t MainThreadQueue::runPending() {
  std::unique_lock lock(mu_);
  size_t n = 0;
  while (runOne(lock, nullptr)) ++n;
  return n;
}

void MainThreadQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& t : tasks_) t->done = true;
  tasks_.clear();
  cv_.notify_all();
}

bool MainThreadQueue::runByAnotherThread() const {
  std::lock_guard lock(mu_);
  return loopThread_ != std::thread::id() && loopThread_ != std::this_thread::get_id();
}

}  // namespace callerid
