// The fake main loop, clock and tasks.
#include "platform/fake/fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quillo::platform::fake {

void FakeLoop::require_main(const char* what) const {
  if (on_main_thread()) return;
  std::fprintf(stderr, "%s was called off the main thread, which GTK does not allow\n", what);
  std::abort();
}

void FakeLoop::exit(int status) {
  // Posted even when called on the main thread, so work queued earlier still runs before the exit
  // begins.
  post([this, status] { p_.request_exit(status, false); });
}
void FakeLoop::restart() {
  post([this] { p_.request_exit(0, true); });
}
void FakeLoop::post(std::function<void()> task) {
  std::lock_guard lock(p_.posted_mu_);
  // request_exit sets exit_status_ under this same lock, so no task can slip into the queue after
  // it was cleared.
  if (p_.exit_status_) return;
  p_.posted_.push_back(std::move(task));
}

Clock::Monotonic FakeClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}
Clock::Wall FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}
bool FakeClock::sleep_for(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mu_);
    for (auto end : ends_at_once)
      if (d == end) return false;
    sleeps_.push_back(d);
    // The sleep is already in the list by now: one asked for after stop() is recorded but moves no
    // time.
    if (stopped_) return false;
    mono_ += d;
    wall_ += d;
  }
  // Runs without the lock because the hook may call advance or stop, which take it. stopped_ is
  // read again afterwards for that reason.
  if (on_sleep) on_sleep();
  std::lock_guard lock(mu_);
  return !stopped_;
}
void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += d;
}
void FakeClock::set_wall(Wall w) {
  std::lock_guard lock(mu_);
  wall_ = w;
}
std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}
void FakeClock::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void FakeTasks::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
}
int FakeTasks::run_all() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      // Looks at the queue afresh on each round, and runs the task outside the lock, so a task may
      // spawn others and they run too.
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A thread of its own makes on_main_thread() false inside the task; joining at once keeps the
    // order fixed.
    std::thread(std::move(task)).join();
    ++ran;
  }
}
std::size_t FakeTasks::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace quillo::platform::fake
