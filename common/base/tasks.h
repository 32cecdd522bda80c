// Background work that outlives the call that started it (identity look-ups,
// indexing): each task runs on a thread of its own with the group's context.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"

namespace quillo {

// The group's context derives from the context it is given (the agent's stop
// context), so a stop ends every task; it also ends when the group goes away,
// and the group then waits for its tasks. Safe to use from any thread.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void go(std::function<void(const Context& ctx)> fn);
  // Waits until no task runs.
  void wait();

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the running tasks
};

}  // namespace quillo
