#include "agent/sync/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace quillo::agent {
namespace {

TEST(Parallel, EveryIndexOnceWithinTheWorkerBound) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 100u}) {
    std::mutex mu;
    std::multiset<std::size_t> seen;
    std::atomic<int> running{0}, peak{0};
    auto r = parallel(Context::Background(), 4, n, [&](std::size_t i) -> Result<void> {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      {
        std::lock_guard lock(mu);
        seen.insert(i);
      }
      --running;
      return Ok();
    });
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(seen.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen.count(i), 1u) << "n=" << n << " i=" << i;
    EXPECT_LE(peak.load(), 4);
  }
}

TEST(Parallel, EndedContext) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  int calls = 0;
  auto r = parallel(ctx, 4, 0, [&](std::size_t) -> Result<void> { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  r = parallel(ctx, 2, 10, [&](std::size_t) -> Result<void> {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(calls, 0);
}

// One worker fails while the three others are inside their calls: nothing is
// handed out after that, the others finish, and the first error wins over a
// later one.
TEST(Parallel, FirstFailureStopsTheHandOut) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool failed = false;
  std::vector<std::size_t> started;
  const Error first("first failure");
  auto r = parallel(Context::Background(), 4, 100, [&](std::size_t i) -> Result<void> {
    std::unique_lock lock(mu);
    started.push_back(i);
    if (i >= 4) return Ok();  // after the failure: must not happen
    ++entered;
    cv.notify_all();
    if (i == 0) {
      cv.wait(lock, [&] { return entered == 4; });
      failed = true;
      cv.notify_all();
      return Fail(first);
    }
    cv.wait(lock, [&] { return failed; });
    return Fail("later failure");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(first)) << r.error().Text();
  // Index 0 fails first; the three others finish but their errors are dropped.
  std::set<std::size_t> got(started.begin(), started.end());
  EXPECT_EQ(got, (std::set<std::size_t>{0, 1, 2, 3}));
}

// A worker that sees the caller's end stops taking indices; the result says
// the pool was cut off even when the running call succeeds.
TEST(Parallel, CallerEndsMidway) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto r = parallel(ctx, 1, 10, [&](std::size_t i) -> Result<void> {
    ++calls;
    if (i == 2) ctx.Cancel();
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace quillo::agent
