#pragma once
// Lock rules the compiler checks. With clang and -Wthread-safety (the
// `thread-safety` preset builds with -Werror=thread-safety), a member marked
// GUARDED_BY(mu_) may be touched only while mu_ is held, a function marked
// REQUIRES(mu_) may be called only with mu_ held, and EXCLUDES(mu_) only
// without it. Other compilers ignore the annotations.
//
// Use them with platform::Mutex and platform::MutexLock (platform/Mutex.h),
// which carry the capability; std::mutex does not.

#if defined(__clang__)
#define CALLERID_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CALLERID_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) CALLERID_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY CALLERID_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mu) CALLERID_THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) CALLERID_THREAD_ANNOTATION(pt_guarded_by(mu))
#define ACQUIRED_BEFORE(...) CALLERID_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CALLERID_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CALLERID_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CALLERID_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CALLERID_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CALLERID_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CALLERID_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CALLERID_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CALLERID_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CALLERID_THREAD_ANNOTATION(no_thread_safety_analysis)
