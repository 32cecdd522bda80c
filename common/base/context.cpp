/*
 * Implements contexts as handles on shared states that form a tree. Cancelling a state marks it,
 * wakes its waiters, runs its callbacks and then goes down to its children. Deadlines take another
 * path: they are copied into the child when it is made and compared with the clock when asked, so
 * nothing fires when one passes. Each state's mutex guards its flag and its two lists.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quillo {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

class Context::Callback {
 public:
  explicit Callback(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::weak_ptr<Callback>> callbacks;
  // Links are strong upwards and weak downwards. A grandchild thus keeps the middle state alive,
  // and a cancel at the root still reaches it, without an ownership cycle.
  std::shared_ptr<State> parent;  // keeps the chain's deadlines reachable

  // Callbacks and children run after the lock is released, because a callback may call Done or
  // OnCancel on this same context, which take the mutex. The flag is set first, so a second or
  // nested call returns at once.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::weak_ptr<Callback>> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : cbs) {
      if (auto cb = w.lock()) cb->fn();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }

  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  bool parentCancelled;
  {
    // Checking the flag and joining the list under one lock means a concurrent cancel either sees
    // the child or is seen here.
    std::lock_guard lock(s_->mu);
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      // Forget children that are gone, so a long-lived root does not grow.
      std::erase_if(s_->children, [](auto& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentCancelled) child->cancelled = true;
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  // A child can only shorten the time: under a parent ending in 5 s, asking for 10 s keeps 5 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { s_->cancel(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Cancellation is tested first, so it wins when the deadline has passed as well.
  if (s_->isCancelled()) return ErrCanceled();
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  // Done takes the same mutex, which isn't recursive, so the lock must be released first.
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lock, [&] { return s_->cancelled; });
  }
}

std::shared_ptr<Context::Callback> Context::OnCancel(std::function<void()> fn) const {
  auto cb = std::make_shared<Callback>(std::move(fn));
  bool now;
  {
    std::lock_guard lock(s_->mu);
    // Decided under the lock, so that the callback is either stored for cancel or run below, never
    // both.
    now = s_->cancelled;
    if (!now) {
      std::erase_if(s_->callbacks, [](auto& w) { return w.expired(); });
      s_->callbacks.push_back(cb);
    }
  }
  if (now) cb->fn();
  return cb;
}

}  // namespace quillo
