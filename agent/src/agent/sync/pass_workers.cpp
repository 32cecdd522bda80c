#include "agent/sync/pass_workers.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace quillo::agent {

Result<void> parallel(const Context& ctx, int workers, std::size_t n,
                      const std::function<Result<void>(std::size_t)>& fn) {
  Context pool = ctx.WithCancel();
  Mutex mu;
  std::size_t next = 0;           // mu: the next index to hand out
  std::optional<Error> firstErr;  // mu: the first failure of any worker

  // Each worker takes the next index under the lock, so an index is handed
  // out only while neither a failure nor the caller's end has been seen.
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        MutexLock lock(mu);
        if (next >= n || pool.Done()) return;
        i = next++;
      }
      if (auto r = fn(i); !r) {
        MutexLock lock(mu);
        if (!firstErr) firstErr = r.error();
        pool.Cancel();
        return;
      }
    }
  };

  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), n);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t k = 0; k < count; ++k) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  if (firstErr) return Fail(*firstErr);
  // The caller's end counts even when every index was done by then: the
  // caller is told it was cut off rather than guess from partial effects.
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace quillo::agent
