/*
 * Runs each task on a detached thread and counts it under mu_, so that stop can wake the sleepers
 * and wait for the count to reach zero.
 */
#include "platform/posix/runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace quillo::platform::posix {

ThreadRuntime::~ThreadRuntime() { stop(std::chrono::milliseconds(0)); }

void ThreadRuntime::spawn(std::function<void()> task) {
  {
    // Counted before the thread exists, so a stop right after spawn already waits for this task.
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    // An exception leaving a thread's function would end the whole process.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task ended by an exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task ended by an exception\n");
    }
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

bool ThreadRuntime::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool ThreadRuntime::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, grace, [&] { return running_ == 0; });
}

}  // namespace quillo::platform::posix
