#include "base/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillo {

struct TaskGroup::State {
  explicit State(const Context& parent) : ctx(parent.WithCancel()) {}
  Context ctx;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

TaskGroup::TaskGroup(const Context& parent) : s_(std::make_shared<State>(parent)) {}

TaskGroup::~TaskGroup() {
  s_->ctx.Cancel();
  wait();
}

void TaskGroup::go(std::function<void(const Context& ctx)> fn) {
  {
    std::lock_guard lock(s_->mu);
    ++s_->running;
  }
  // The thread holds the state, so it may finish after the group has gone.
  std::thread([s = s_, fn = std::move(fn)]() mutable {
    fn(s->ctx);
    fn = nullptr;  // what the task captured goes before the group is told
    std::lock_guard lock(s->mu);
    if (--s->running == 0) s->idle.notify_all();
  }).detach();
}

void TaskGroup::wait() {
  std::unique_lock lock(s_->mu);
  s_->idle.wait(lock, [&] { return s_->running == 0; });
}

}  // namespace quillo
