// Tasks on their own threads and the system clock, sharing one stop signal so
// that sleeping tasks end when the application stops.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/event_loop.h"

namespace quillo::platform::posix {

class ThreadRuntime final : public Tasks, public Clock {
 public:
  ~ThreadRuntime() override;
  void spawn(std::function<void()> task) override;

  Monotonic now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::milliseconds d) override;

  // Wakes every sleeper (their sleep_for answers false from now on) and waits
  // up to `grace` for the running tasks to return. False when some still run.
  bool stop(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int running_ = 0;
};

}  // namespace quillo::platform::posix
