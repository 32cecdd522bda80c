// Locks that clang's thread-safety analysis can follow (-Wthread-safety, on in
// the clang build): a member declared QUILLO_GUARDED_BY(mu_) may be touched
// only while mu_ is held, and a function marked QUILLO_REQUIRES(mu_) only be
// called so. Under other compilers the marks are empty.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUILLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLO_THREAD_ANNOTATION(x)
#endif

#define QUILLO_CAPABILITY(x) QUILLO_THREAD_ANNOTATION(capability(x))
#define QUILLO_SCOPED_CAPABILITY QUILLO_THREAD_ANNOTATION(scoped_lockable)
#define QUILLO_GUARDED_BY(x) QUILLO_THREAD_ANNOTATION(guarded_by(x))
#define QUILLO_PT_GUARDED_BY(x) QUILLO_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUILLO_REQUIRES(...) QUILLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUILLO_EXCLUDES(...) QUILLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUILLO_ACQUIRE(...) QUILLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUILLO_RELEASE(...) QUILLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUILLO_TRY_ACQUIRE(...) QUILLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUILLO_ACQUIRED_BEFORE(...) QUILLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QUILLO_NO_THREAD_SAFETY_ANALYSIS QUILLO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quillo {

// std::mutex as a capability the analysis knows.
class QUILLO_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUILLO_ACQUIRE() { mu_.lock(); }
  void unlock() QUILLO_RELEASE() { mu_.unlock(); }
  bool try_lock() QUILLO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its lifetime. A condition variable waits on it as on any
// lock (std::condition_variable_any): the analysis takes the mutex as held
// across the wait, which is what the code after the wait may assume.
class QUILLO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QUILLO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QUILLO_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition_variable_any, which unlocks while it waits.
  void lock() QUILLO_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() QUILLO_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

using CondVar = std::condition_variable_any;

}  // namespace quillo
