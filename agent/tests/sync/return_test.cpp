// The server's return, found by the prober, sends the uploads queued while it
// was away: the loop's wake-up on the return is all it takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/outbox/outbox.h"
#include "agent/services/netstate.h"
#include "agent/services/upstream.h"
#include "base/ticker.h"
#include "support/recording.h"
#include "sync/sync_test_util.h"

namespace quillo::agent::testing {
namespace {

using quillo::testing::RecordingWriter;

// The steady clock of a reachability state, moved by the test and read by the
// sync loop's thread as well.
class MovedClock {
 public:
  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::time_point now() const {
    return SteadyClock::time_point(std::chrono::hours(1000)) + SteadyClock::duration(moved_.load());
  }
  void advance(SteadyClock::duration d) { moved_ += d.count(); }

 private:
  std::atomic<SteadyClock::rep> moved_{0};
};

// Ticks at once, each tick moving the clock one probe tick, until `done` says
// so (or after `most` ticks).
class ClockTicks : public Ticker {
 public:
  ClockTicks(MovedClock& clock, std::function<bool()> done, int most)
      : clock_(clock), done_(std::move(done)), left_(most) {}
  bool next(const Context& ctx) override {
    if (ctx.Done() || done_() || left_-- == 0) return false;
    clock_.advance(kProbeTick);
    return true;
  }

 private:
  MovedClock& clock_;
  std::function<bool()> done_;
  int left_;
};

constexpr std::string_view kBoundary = "----QuilloReturnBoundary";

std::string form(std::string_view name, std::string_view data) {
  std::string b(kBoundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(name) + "\"\r\nContent-Type: text/plain\r\n\r\n" + std::string(data) +
         "\r\n--" + b + "--\r\n";
}

using ServerReturn = SyncFixture;

// The prober finds the server back at its first probe after the return (10 s
// after the last failure, on its 5 s tick), and that sends the queued upload:
// no kick, no tick of the sync's period (an hour).
TEST_F(ServerReturn, TheReturnFoundByTheProberSendsTheQueuedUploads) {
  MovedClock clock;
  NetState net(Time::Now, [&] { return clock.now(); });
  Upstream up(world->client, net, *world->ids, world->background, "0.1.11");
  std::atomic<int> kicks{0};
  Outbox outbox(st(), up, world->log(), [&] { ++kicks; });
  SyncOptions so;
  so.Period = std::chrono::hours(1);
  Syncer loop(
      SyncServices{*world->cfg, *world->ids, st(), idx(), up, *world->docs, outbox, world->log()},
      so);

  // The server goes away: the upload's forward fails and it is queued; the
  // loop's first pass fails to send it.
  fake->post("down");
  auto r = post("/api/documents", form("one.txt", "one"),
                "multipart/form-data; boundary=" + std::string(kBoundary));
  RecordingWriter w;
  outbox.handleUpload(w, r, server, user);
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_EQ(outbox.outbox(user).size(), 1u);
  Context stop = Context::Background().WithCancel();
  std::thread running([&] { loop.run(stop); });
  const bool firstPassFailed = fake->waitFor("/api/documents", 2);
  fake->post("up");
  const auto failedAt = clock.now();

  ClockTicks ticks(
      clock, [&] { return net.snapshot().Online; }, 100);
  probe(
      stop, net, ticks, [&] { return server; },
      [&](const Context& ctx, const std::string& s) { return up.ping(ctx, s); });
  const auto found = clock.now() - failedAt;
  const bool sent = fake->waitFor("/api/documents", 3);
  stop.Cancel();
  running.join();

  ASSERT_TRUE(firstPassFailed);
  EXPECT_TRUE(net.snapshot().Online);
  EXPECT_LE(found, kProbeAfter + kProbeTick);
  ASSERT_TRUE(sent) << "the queued upload was not sent after the server came back";
  auto posts = fake->ctl("GET", "requests?path=/api/documents&bodies=1")["requests"];
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["body"], form("one.txt", "one"));
  EXPECT_EQ(kicks.load(), 0);
}

}  // namespace
}  // namespace quillo::agent::testing
