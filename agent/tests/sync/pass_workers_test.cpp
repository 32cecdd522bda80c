#include "agent/sync/pass_workers.h"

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

// One worker fails while the three others are inside their calls: the
// others finish, the hand-out stops, and the failure is returned. (A worker
// may take an index in the moment before the failure is recorded.)
TEST(Parallel, FirstFailureStopsTheHandOut) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool failed = false;
  std::vector<std::size_t> started;
  const Error first("first failure");
  auto r = parallel(Context::Background(), 4, 10000, [&](std::size_t i) -> Result<void> {
    std::unique_lock lock(mu);
    started.push_back(i);
    if (i >= 4) return Ok();
    ++entered;
    cv.notify_all();
    if (i == 0) {
      cv.wait(lock, [&] { return entered == 4; });
      failed = true;
      cv.notify_all();
      return Fail(first);
    }
    cv.wait(lock, [&] { return failed; });
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(first)) << r.error().Text();
  std::set<std::size_t> got(started.begin(), started.end());
  for (std::size_t i : {0, 1, 2, 3}) EXPECT_TRUE(got.contains(i)) << i;
  EXPECT_LT(got.size(), 10000u);
}

// Of several failures the first one recorded wins: a single worker stops at
// its first.
TEST(Parallel, OneWorkerStopsAtItsFirstFailure) {
  int calls = 0;
  auto r = parallel(Context::Background(), 1, 5, [&](std::size_t i) -> Result<void> {
    ++calls;
    return i >= 1 ? Fail("failure " + std::to_string(i)) : Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failure 1");
  EXPECT_EQ(calls, 2);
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
