/*
 * Paces a loop by a stored due time that moves on with each tick.
 */
#include "base/ticker.h"

namespace quillo {

IntervalTicker::IntervalTicker(Context::Clock::duration every)
    : every_(every), due_(Context::Clock::now() + every) {}

bool IntervalTicker::next(const Context& ctx) {
  auto now = Context::Clock::now();
  if (due_ > now && ctx.WaitFor(due_ - now)) return false;
  if (ctx.Done()) return false;
  now = Context::Clock::now();
  due_ += every_;
  // With 10s intervals, a call due at 10 but made at 35 ticks at once, then at 45.
  if (due_ <= now) due_ = now + every_;
  return true;
}

}  // namespace quillo
