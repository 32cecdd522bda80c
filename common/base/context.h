// Cancellation with an optional deadline, passed from parent to child: the
// agent's stop context is the root of every request, the prober and the sync.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace quillo {

// The errors a finished context reports; compare with Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root that is never done unless cancelled.
  static Context Background();

  // A child that ends with this context, or earlier when cancelled itself.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or at the parent's, if earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and every child of it. Later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // Deadlines are seen by Done/Err/Wait*; they do not run callbacks by
  // themselves. Keep the returned handle: dropping it unregisters `fn`.
  class Callback;
  [[nodiscard]] std::shared_ptr<Callback> OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quillo
