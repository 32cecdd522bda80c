/*
 * Checks NetState on a clock pair moved by hand, then the signals, errors, prober and ping that go
 * with it. The fixture hands NetState closures over its own FakeClock, so moving that clock
 * changes what the state answers without any sleeping. In the scripted prober test a ticker moves
 * the same clock between pings, so each ping can be pinned to a second. The ping tests use a real
 * client against one fake server shared by the suite, whose state is reset before each test.
 */
#include "agent/services/netstate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/fake_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "http/client.h"
#include "support/fake_server.h"

extern char** environ;

namespace quillo::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// This is 2023-11-14T22:13:20Z, the text the JSON expectations below spell out, so the two have to
// change together.
constexpr std::int64_t kT0 = 1'700'000'000;

// The wall and the steady clock, moved by hand: together as time passes, the
// wall clock alone when someone sets it.
struct FakeClock {
  Time t = Time::FromUnixSeconds(kT0);
  // Starts far above the clock's epoch, so taking a window of seconds off it stays positive.
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  void advance(std::chrono::nanoseconds d) {
    t = t + d;
    steady += d;
  }
  // The closure reads this object in place, so the clock must outlive the NetState that holds the
  // closure. Assigning a new value to the clock is seen at the next call.
  NetState::Now fn() {
    return [this] { return t; };
  }
  NetState::SteadyNow steadyFn() {
    return [this] { return steady; };
  }
};

class NetStateTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Declared after clock because members are built in order and destroyed in reverse: the closures
  // then point at a finished object for as long as net exists.
  NetState net{clock.fn(), clock.steadyFn()};
};

TEST_F(NetStateTest, StartsReachableWithoutAnError) {
  EXPECT_FALSE(net.offline());
  EXPECT_FALSE(net.probeDue());
  auto s = net.snapshot();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Since, Time::FromUnixSeconds(kT0));
  EXPECT_EQ(EncodeJSON(s.toJSON()), R"({"online":true,"since":"2023-11-14T22:13:20Z"})");
}

TEST_F(NetStateTest, AFailureSkipsTheServerForThirtySeconds) {
  net.fail(Error("connection refused"));
  struct Case {
    std::chrono::milliseconds after;
    bool offline;
  };
  // The window is half open: at 29,999 ms the server is still skipped, at 30,000 ms no longer.
  for (Case c : {Case{milliseconds(0), true}, Case{milliseconds(29'999), true},
                 Case{milliseconds(30'000), false}, Case{milliseconds(90'000), false}}) {
    FakeClock later;
    later.advance(c.after);
    // Each case starts again from kT0 and is copied over the fixture's clock, so the offsets count
    // from the failure instead of adding up. The closures hold the address of clock and so see the
    // copied values.
    clock = later;
    EXPECT_EQ(net.offline(), c.offline) << c.after.count() << " ms";
  }
  // Still taken to be down: only the skipping has ended.
  auto s = net.snapshot();
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(EncodeJSON(s.toJSON()),
            R"({"online":false,"since":"2023-11-14T22:13:20Z","error":"connection refused"})");
}

TEST_F(NetStateTest, EveryFailureRestartsTheWindowAndTheLastErrorCounts) {
  net.fail(Error("first"));
  clock.advance(seconds(20));
  net.fail(Error("second"));
  clock.advance(seconds(20));
  // This is 40 s after the first failure but 20 s after the second, so it holds only if the second
  // one restarted the 30 s window.
  EXPECT_TRUE(net.offline());
  auto s = net.snapshot();
  // Since marks the change from up to down, so the second failure leaves it at the first one's
  // time.
  EXPECT_EQ(s.Since, Time::FromUnixSeconds(kT0));
  EXPECT_EQ(s.Error, "second");

  // A failure without an error keeps the last text.
  net.fail(std::nullopt);
  EXPECT_EQ(net.snapshot().Error, "second");
}

TEST_F(NetStateTest, ComingBackClearsTheErrorAndLeavesOneSignal) {
  // Each turn takes 2 s, so the last ok falls at kT0 + 6. The three returns leave one pending
  // signal, which the first take uses up.
  for (int turn = 0; turn < 3; ++turn) {
    clock.advance(seconds(1));
    net.fail(Error("down"));
    clock.advance(seconds(1));
    net.ok();
  }
  auto s = net.snapshot();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Since, Time::FromUnixSeconds(kT0 + 6));
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(net.offline());
  EXPECT_TRUE(net.back().take());
  EXPECT_FALSE(net.back().take());
}

TEST_F(NetStateTest, OkWhileReachableChangesOnlyTheLastCheck) {
  clock.advance(seconds(5));
  net.ok();
  auto s = net.snapshot();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Since, Time::FromUnixSeconds(kT0));
  // The server was up already, so this ok is no return and leaves nothing to take.
  EXPECT_FALSE(net.back().take());
}

TEST_F(NetStateTest, ResetTakesTheServerToBeReachableWithoutASignal) {
  net.fail(Error("down"));
  clock.advance(seconds(3));
  net.reset();
  EXPECT_FALSE(net.offline());
  EXPECT_FALSE(net.probeDue());
  auto s = net.snapshot();
  EXPECT_TRUE(s.Online);
  // Since moves to the moment of the reset, just as it does on a return by ok. The missing signal
  // checked below is what sets the two apart.
  EXPECT_EQ(s.Since, Time::FromUnixSeconds(kT0 + 3));
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(net.back().take());
}

TEST_F(NetStateTest, AProbeIsDueTenSecondsAfterTheLastReportWhileDown) {
  net.fail(Error("down"));
  // The failure counts as the last report. At 9,999 ms no probe is due, and one more millisecond
  // reaches the ten seconds.
  clock.advance(milliseconds(9'999));
  EXPECT_FALSE(net.probeDue());
  clock.advance(milliseconds(1));
  EXPECT_TRUE(net.probeDue());
  net.ok();
  clock.advance(seconds(60));
  EXPECT_FALSE(net.probeDue());
}

TEST_F(NetStateTest, SettingTheWallClockMovesNoWindow) {
  // Forward, back and a whole year ahead: the windows must follow the steady clock, while Since is
  // taken from the wall clock.
  for (auto moved : {std::chrono::hours(1), -std::chrono::hours(1), std::chrono::hours(24 * 365)}) {
    SCOPED_TRACE(moved.count());
    net.fail(Error("down"));
    Time failedAt = clock.t;
    clock.t = clock.t + moved;  // set by hand: no time has passed
    EXPECT_TRUE(net.offline());
    EXPECT_FALSE(net.probeDue());
    // Moves both clocks. After 10 s a probe is due though the server is still skipped; after 30 s
    // in all the skipping ends, wherever the wall clock was set.
    clock.advance(seconds(10));
    EXPECT_TRUE(net.offline());
    EXPECT_TRUE(net.probeDue());
    clock.advance(seconds(20));
    EXPECT_FALSE(net.offline());
    // The status still shows the wall time of the change.
    EXPECT_EQ(net.snapshot().Since, failedAt);
    // Ends the down state, so the next turn's failure opens a new one with its own Since.
    net.ok();
    // Puts the wall clock back so the moves do not add up from turn to turn; the steady clock
    // keeps running on.
    clock.t = failedAt;
  }
}

// Signal ------------------------------------------------------------------------

TEST(Signal, SignalsCollapseIntoOne) {
  Signal s;
  s.signal();
  s.signal();
  s.signal();
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
}

TEST(Signal, WaitTakesAPendingSignalAtOnce) {
  Signal s;
  auto ctx = Context::Background();
  s.signal();
  EXPECT_TRUE(s.wait(ctx, std::chrono::hours(1)));
  // The signal is used up, and a limit of zero asks without waiting.
  EXPECT_FALSE(s.wait(ctx, seconds(0)));
  // A wait without a limit of its own.
  s.signal();
  // Added to a present time past the clock's epoch, this limit would overflow, so the wait has to
  // treat it as no limit at all.
  EXPECT_TRUE(s.wait(ctx, Context::Clock::duration::max()));
}

TEST(Signal, WaitAnyTakesOnlyTheFirstPendingSignal) {
  Signal a, b;
  auto ctx = Context::Background();
  b.signal();
  a.signal();
  // The place in the list decides, not the order of signalling: b was signalled first, yet a's
  // index 0 comes back. The second call finds b still pending, and -1 means that nothing was.
  EXPECT_EQ(waitAny(ctx, seconds(0), {&a, &b}), 0);
  EXPECT_EQ(waitAny(ctx, seconds(0), {&a, &b}), 1);
  EXPECT_EQ(waitAny(ctx, seconds(0), {&a, &b}), -1);
}

TEST(Signal, ASignalFromAnotherThreadWakesTheWaiter) {
  Signal a, b;
  auto ctx = Context::Background();
  // The signal may come before the wait begins or during it. Both give 1, because a signal stays
  // pending until it is taken.
  std::thread t([&] { b.signal(); });
  EXPECT_EQ(waitAny(ctx, std::chrono::hours(1), {&a, &b}), 1);
  t.join();
}

TEST(Signal, TheEndOfTheContextEndsTheWait) {
  Signal s;
  auto ctx = Context::Background().WithCancel();
  std::thread t([&] { ctx.Cancel(); });
  EXPECT_FALSE(s.wait(ctx, std::chrono::hours(1)));
  t.join();

  // This deadline has passed by the time the wait begins, so the wait must end at once rather than
  // after its hour.
  auto past = Context::Background().WithDeadline(Context::Clock::now());
  EXPECT_FALSE(s.wait(past, std::chrono::hours(1)));
}

// HttpError, userAgent ------------------------------------------------------------

TEST(HttpError, TextIsTheReasonPhraseAndTheStatusCanBeRecovered) {
  struct Case {
    int status;
    const char* text;
  };
  // 599 has no reason phrase, so its text stops after the blank.
  for (Case c :
       {Case{503, "server answered Service Unavailable"}, Case{204, "server answered No Content"},
        Case{301, "server answered Moved Permanently"}, Case{599, "server answered "}}) {
    Error e = HttpError{c.status}.err();
    EXPECT_EQ(e.Text(), c.text);
    // The wrapping error has a text of its own, so the status must be found through the error it
    // wraps.
    auto back = HttpError::of(Error::Wrap("fetch /api/x: " + e.Text(), e));
    ASSERT_TRUE(back) << c.status;
    EXPECT_EQ(back->status, c.status);
  }
  // Recognised by identity, not by its text.
  EXPECT_FALSE(HttpError::of(Error("server answered No Content")));
}

TEST(UserAgent, NamesTheVersionAndThePlatform) {
  EXPECT_EQ(userAgent("0.1.11"), "QuilloDesktop/0.1.11 (linux)");
}

// probe ---------------------------------------------------------------------------

// Ticks as fast as the prober asks, moving the clock 5 s and running the
// step of the script for that tick; ends after the last step.
class ScriptedTicker : public Ticker {
 public:
  // Keeps a reference to the clock, which has to be the one the NetState under test reads, or no
  // probe would come due.
  ScriptedTicker(FakeClock& clock, std::vector<std::function<void()>> steps)
      : clock_(clock), steps_(std::move(steps)) {}
  // Checks the context before moving the clock, so a cancelled prober gets no further tick. The
  // clock moves before the step runs, so the third step sees 15 s, and what it changes is in place
  // when the prober looks.
  bool next(const Context& ctx) override {
    if (ctx.Done() || i_ == steps_.size()) return false;
    clock_.advance(kProbeTick);
    steps_[i_++]();
    return true;
  }

 private:
  FakeClock& clock_;
  std::vector<std::function<void()>> steps_;
  std::size_t i_ = 0;
};

TEST_F(NetStateTest, TheProberPingsOnlyWhenDueAndItsSuccessWakesTheSync) {
  std::string server = "https://a.example";
  struct Ping {
    std::int64_t at;
    std::string server;
  };
  std::vector<Ping> pings;
  Result<void> answer = Fail("still down");
  auto nothing = [] {};
  // The failure at 15 makes a ping due at 25. That ping's own failure is a report too and starts
  // the ten seconds anew, so the next one comes at 35 and not at 30.
  ScriptedTicker ticks(clock, {
                                  nothing,                              // 5: reachable
                                  nothing,                              // 10: reachable
                                  [&] { net.fail(Error("refused")); },  // 15: down
                                  nothing,                              // 20: 5 s since
                                  nothing,                              // 25: due, fails
                                  [&] {                                 // 30: 5 s since
                                    // The failed ping at 25 was reported to net, so its text has
                                    // replaced "refused".
                                    EXPECT_EQ(net.snapshot().Error, "still down");
                                    server = "https://b.example";
                                    answer = Ok();
                                  },
                                  nothing,  // 35: due, succeeds
                                  nothing,  // 40: reachable again
                                  nothing,  // 45
                              });
  probe(
      Context::Background(), net, ticks, [&] { return server; },
      [&](const Context&, const std::string& s) -> Result<void> {
        pings.push_back({clock.t.UnixSeconds() - kT0, s});
        return answer;
      });

  // Two pings in nine ticks: none while reachable at 5, 10, 40 and 45, and none at 15, 20 and 30,
  // when less than ten seconds had passed. The second went to the address set at 30, so the server
  // is asked for anew.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].at, 25);
  EXPECT_EQ(pings[0].server, "https://a.example");
  EXPECT_EQ(pings[1].at, 35);
  EXPECT_EQ(pings[1].server, "https://b.example");
  auto s = net.snapshot();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Since, Time::FromUnixSeconds(kT0 + 35));
  EXPECT_TRUE(net.back().take());
}

TEST_F(NetStateTest, APingCutShortByTheProbersEndIsNotReported) {
  net.fail(Error("refused"));
  auto ctx = Context::Background().WithCancel();
  // The tick at 5 s is too early, the one at 10 s pings and cancels, and the third is refused
  // because the context is done.
  ScriptedTicker ticks(clock, {[] {}, [] {}, [] {}});
  int calls = 0;
  probe(
      ctx, net, ticks, [] { return std::string("https://a.example"); },
      [&](const Context& c, const std::string&) -> Result<void> {
        ++calls;
        ctx.Cancel();
        return Fail(*c.Err());
      });
  EXPECT_EQ(calls, 1);
  // A report of the cut-off ping would have put the context's error here.
  EXPECT_EQ(net.snapshot().Error, "refused");
  EXPECT_TRUE(net.probeDue());  // the last report is still the failure at the start
}

TEST_F(NetStateTest, TheProberEndsWithItsContext) {
  net.fail(Error("refused"));
  auto ctx = Context::Background().WithCancel();
  // With an hour between ticks, the test ends promptly only if the cancel breaks off the ticker's
  // wait.
  IntervalTicker ticks(std::chrono::hours(1));
  std::thread t([&] { ctx.Cancel(); });
  int calls = 0;
  probe(
      ctx, net, ticks, [] { return std::string("https://a.example"); },
      [&](const Context&, const std::string&) -> Result<void> {
        ++calls;
        return Ok();
      });
  t.join();
  EXPECT_EQ(calls, 0);
}

// ping against the fake document server -------------------------------------------

using quillo::testing::FakeServer;

class PingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new FakeServer(std::string(QUILLO_TESTS_DIR) + "/fake_server.py");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // Port 0 marks a server that did not start; stopping here keeps the test body from running
    // against it.
    ASSERT_NE(server->port(), 0) << "fake server did not start";
    ASSERT_TRUE(server->control("POST", "reset"));
  }

  void rule(const std::string& json) { ASSERT_TRUE(server->control("POST", "rules", json)); }

  static FakeServer* server;
  http::Client client;  // the one the pings go through
};

FakeServer* PingTest::server = nullptr;

TEST_F(PingTest, AHealthyServerAnswersWithTheUserAgentToken) {
  auto r = ping(Context::Background(), client, server->url(), userAgent("0.1.11"));
  ASSERT_TRUE(r) << r.error().Text();
  auto log = server->control("GET", "requests?path=/api/health");
  ASSERT_TRUE(log);
  // The log was emptied in SetUp, so the one request in it is this test's ping.
  ASSERT_EQ((*log)["requests"].size(), 1u);
  const Json& req = (*log)["requests"][0];
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["headers"]["user-agent"], "QuilloDesktop/0.1.11 (linux)");
  EXPECT_EQ(req["body_size"], 0);
}

TEST_F(PingTest, AnyStatusButTwoHundredIsAFailureNamedByItsReason) {
  struct Case {
    int status;
    const char* text;
  };
  for (Case c :
       {Case{204, "server answered No Content"}, Case{301, "server answered Moved Permanently"},
        Case{503, "server answered Service Unavailable"}}) {
    // The rule serves one request, and Location points back at the same path. A client that
    // followed the 301 would then get the server's healthy answer, and the ping would wrongly
    // succeed.
    rule(R"({"path":"/api/health","times":1,"status":)" + std::to_string(c.status) +
         R"(,"headers":{"Location":"/api/health"}})");
    auto r = ping(Context::Background(), client, server->url(), userAgent("1"));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Text(), c.text);
    auto e = HttpError::of(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, c.status);
  }
  // The redirect was not followed.
  auto log = server->control("GET", "requests?path=/api/health");
  ASSERT_TRUE(log);
  // One request for each of the three cases; a followed redirect would have added a fourth.
  EXPECT_EQ((*log)["requests"].size(), 3u);
}

TEST_F(PingTest, NoAnswerGivesTheClientsError) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, which asks the kernel to choose a free one; getsockname then tells which.
  // The socket never listens and is closed before the ping.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  auto r = ping(Context::Background(), client,
                "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), userAgent("1"));
  ASSERT_FALSE(r);
  // No status ever arrived, so the error must not pass for an answer of the server.
  EXPECT_FALSE(HttpError::of(r.error()));
  EXPECT_FALSE(r.error().Text().empty());
}

TEST_F(PingTest, AnAnswerAfterSevenSecondsMissesTheDeadline) {
  rule(R"({"path":"/api/health","times":1,"delay":7})");
  auto start = std::chrono::steady_clock::now();
  auto r = ping(Context::Background(), client, server->url(), userAgent("1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  // The context passed in has no deadline, so ending before the delayed answer shows that the ping
  // sets a limit of its own.
  EXPECT_LT(took, seconds(7));
}

}  // namespace
}  // namespace quillo::agent
