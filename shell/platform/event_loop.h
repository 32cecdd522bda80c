// The event loop on the main thread, the task runtime beside it, and the clock.
//
// Thread rule of the whole platform layer: the event loop owns every window,
// tray and menu object and runs every hook on the main thread, one at a time.
// Tasks run on worker threads; they reach the windows only through calls that
// the platform posts to the main thread (see window.h).
#pragma once

#include <chrono>
#include <functional>

namespace quillo::platform {

// What the loop reports to the handler given to `Platform::run`.
enum class RunEvent {
  Ready,          // the loop runs; the setup step has just returned
  ExitRequested,  // `exit` was called, or the last window is gone; cannot be prevented
  Exit,           // the loop ends; the handler's last call
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Asks the loop to end with `status`: ExitRequested, then the remaining
  // windows are destroyed, then Exit, and `Platform::run` returns `status`.
  // Any thread.
  virtual void exit(int status) = 0;
  // Like exit(0), and once the process has cleaned up it starts the program
  // again with the same arguments (after an installed update). Any thread.
  virtual void restart() = 0;
  // Runs `task` on the main thread, after what is already queued. Any thread;
  // tasks posted after Exit are dropped.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
};

// The asynchronous runtime: detached tasks on worker threads.
class Tasks {
 public:
  virtual ~Tasks() = default;
  // Starts `task` and returns at once. A task must not block the loop's end
  // for long: its waits go through `Clock::sleep_for`, which ends early when
  // the application stops.
  virtual void spawn(std::function<void()> task) = 0;
};

// Time as an input, so tests decide how it passes.
class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  virtual Monotonic now() const = 0;
  virtual Wall wall_now() const = 0;
  // Waits `d` (a fake clock moves its time on instead). Returns false when it
  // ended early because the application stops; the task should then return.
  virtual bool sleep_for(std::chrono::milliseconds d) = 0;
};

}  // namespace quillo::platform
