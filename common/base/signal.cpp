#include "base/signal.h"

#include <condition_variable>
#include <memory>
#include <optional>

namespace quillo {

// One waitAny call; every signal it waits on wakes it.
struct Signal::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

void Signal::signal() {
  // The waiter list is walked under mu_, so a waiter cannot leave (and be
  // destroyed) while it is being woken.
  MutexLock lock(mu_);
  full_ = true;
  for (Waiter* w : waiters_) w->wake();
}

bool Signal::take() {
  MutexLock lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

bool Signal::wait(const Context& ctx, Context::Clock::duration timeout) {
  return waitAny(ctx, timeout, {this}) == 0;
}

int waitAny(const Context& ctx, Context::Clock::duration timeout,
            std::initializer_list<Signal*> signals) {
  using Clock = Context::Clock;
  auto now = Clock::now();
  // A timeout too long to add to now means no time limit of its own.
  std::optional<Clock::time_point> until;
  if (timeout < Clock::time_point::max() - now) until = now + timeout;
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = *d;

  // Shared with the cancel callback, which may still run on another thread
  // while this call returns.
  auto w = std::make_shared<Signal::Waiter>();
  for (Signal* s : signals) {
    MutexLock lock(s->mu_);
    s->waiters_.push_back(w.get());
  }
  struct Leave {
    Signal::Waiter* w;
    std::initializer_list<Signal*> signals;
    ~Leave() {
      for (Signal* s : signals) {
        MutexLock lock(s->mu_);
        std::erase(s->waiters_, w);
      }
    }
  } leave{w.get(), signals};
  auto onCancel = ctx.OnCancel([w] { w->wake(); });

  for (;;) {
    int i = 0;
    for (Signal* s : signals) {
      if (s->take()) return i;
      ++i;
    }
    if (ctx.Done()) return -1;
    std::unique_lock lock(w->mu);
    auto woken = [&] { return w->woken; };
    if (until) {
      if (!w->cv.wait_until(lock, *until, woken)) return -1;
    } else {
      w->cv.wait(lock, woken);
    }
    w->woken = false;
  }
}

}  // namespace quillo
