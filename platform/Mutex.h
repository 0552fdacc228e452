#pragma once
// A mutex and its scoped lock that carry the thread-safety capability, so
// that GUARDED_BY / REQUIRES rules are checked by clang (see
// platform/ThreadAnnotations.h). They add nothing at run time to std::mutex
// and std::unique_lock.
//
// Condition variables: wait on a std::condition_variable with
// MutexLock::native(); the lock counts as held throughout, as it is whenever
// the wait returns. Write the wait as a loop in the function that holds the
// lock (`while (!ready_) cv_.wait(lock.native());`) rather than with a
// predicate lambda: a lambda is checked as a function of its own, which does
// not hold the lock.

#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace callerid::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For code that states by other means that the lock is held.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Let go for a while (for example around I/O or a callback) and take it
  // again; the destructor releases only what is held.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // The lock for std::condition_variable's waits.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace callerid::platform
