// Ticks at intervals, for loops that wake regularly.
#pragma once

#include "base/context.h"

namespace quillo {

// A source of ticks for a loop that wakes at intervals (the prober, the sync).
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false once `ctx` has ended.
  virtual bool next(const Context& ctx) = 0;
};

// Ticks every `every` from its construction; ticks missed while the caller was
// busy are dropped, not delivered in a burst.
class IntervalTicker : public Ticker {
 public:
  explicit IntervalTicker(Context::Clock::duration every);
  bool next(const Context& ctx) override;

 private:
  Context::Clock::duration every_;
  Context::Clock::time_point due_;
};

}  // namespace quillo
