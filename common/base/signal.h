// A wake-up signal that collapses repeats, and a wait on several of them.
#pragma once

#include <initializer_list>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace quillo {

// A wake-up with room for one: signals sent while nobody waits collapse into
// one. Safe to use from any thread.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Puts a signal in unless one is already waiting; never blocks.
  void signal();
  // Takes the waiting signal, if any, without blocking.
  bool take();
  // Waits for a signal, the end of `ctx` or `timeout`; true when one was taken.
  bool wait(const Context& ctx, Context::Clock::duration timeout);

  struct Waiter;

 private:
  friend int waitAny(const Context& ctx, Context::Clock::duration timeout,
                     std::initializer_list<Signal*> signals);
  Mutex mu_;
  bool full_ QUILLO_GUARDED_BY(mu_) = false;
  std::vector<Waiter*> waiters_ QUILLO_GUARDED_BY(mu_);
};

// Waits until one of `signals` holds a signal (takes it and returns its index),
// or `ctx` ends or `timeout` passes (returns -1). When several hold one, the
// first in the list wins.
int waitAny(const Context& ctx, Context::Clock::duration timeout,
            std::initializer_list<Signal*> signals);

}  // namespace quillo
