// The update machinery against the fake platform: the snapshot and the lines
// the agent receives, the notice after an update, checks, the periodic loop on
// an injected clock, the command-line switches and installations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/app_context.h"
#include "notify/notify.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_dir.h"
#include "updates/updates.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;
using platform::Release;
using platform::UpdateRequest;
using platform::fake::FakeChildRecord;
using platform::fake::FakePlatform;
using quillo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Chunk = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Only the version varies. The fixed notes and date let tests check that they reach the agent's
// snapshots unchanged.
Release release(std::string version) {
  Release r;
  r.version = std::move(version);
  r.notes = "Faster search";
  r.date = "2025-03-01 10:00:00.0 +00:00:00";
  r.url = "https://updates.example/quillo.tar.gz";
  r.signature = "sig";
  return r;
}

class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    // Points the fake's root at the temporary directory, so the marker file that marker() names
    // lies inside it and goes away with it.
    fake.env.root = dir.path();
    fake.clock_.ends_at_once.clear();
    fake.install_processes();
    fake.install_updater();
    fake.install_notifications();
    auto context = build_context(embedded_assets());
    // GoogleTest's ASSERT macros can't be used in a constructor, so a missing context is reported
    // with EXPECT.
    EXPECT_TRUE(context);
    app.set_context(std::move(*context));
  }

  // An agent process that is ready on a port: its standard input is recorded.
  void agent_runs(std::uint16_t port = 4711) {
    auto spawned = fake.processes().spawn("quillo-agent", {});
    ASSERT_TRUE(spawned);
    // The record is shared with the fake, so `written` and `killed` can still be read after the
    // process handle has moved into the agent state below.
    child = fake.processes_fake.children().back();
    auto s = app.agent_state().lock();
    s->child = std::move(spawned->child);
    // A port other than 0 is what marks the agent as ready; the update code waits for it before it
    // checks.
    s->port = port;
  }

  // Every snapshot the agent received, in order.
  std::vector<nlohmann::json> snapshots() const {
    std::vector<nlohmann::json> out;
    if (!child) return out;
    std::string_view all = child->written;
    while (!all.empty()) {
      // Relies on every pushed message ending in a newline, since the loop steps just past it.
      // From {"type":"update","update":{...}} only the inner object is kept.
      std::size_t nl = all.find('\n');
      auto line = nlohmann::json::parse(all.substr(0, nl));
      EXPECT_EQ(line["type"], "update");
      out.push_back(line["update"]);
      all.remove_prefix(nl + 1);
    }
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& s : snapshots()) out.push_back(s["state"]);
    return out;
  }
  std::vector<std::string> log_lines(platform::Level level) const {
    std::vector<std::string> out;
    // Filtering by target keeps records from other sources, such as a failed notification, out of
    // the expected lines.
    for (const auto& r : fake.log.records())
      if (r.level == level && r.target == kUpdatesTarget) out.push_back(r.message);
    return out;
  }
  void finds(std::optional<std::string> version) {
    // Captures the version by value because the callback outlives this call. No version means a
    // check that succeeded and found nothing newer, unlike check_fails(), which returns an error.
    fake.updater_fake.on_check = [version](const UpdateRequest&) -> Result<std::optional<Release>> {
      if (!version) return std::optional<Release>();
      return release(*version);
    };
  }
  void check_fails(std::string text) {
    fake.updater_fake.on_check = [text](const UpdateRequest&) -> Result<std::optional<Release>> {
      return Fail(text);
    };
  }
  std::filesystem::path marker() const {
    return std::filesystem::path(dir.path()) / "data" / "updated-to";
  }
  // Seconds of wall time since the fixture was made. The result is negative once a test sets the
  // clock back.
  std::string wall_offset() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(fake.clock_.wall_now() - start_).count());
  }

  // The order of these members matters: `app` is built from `fake`, and `start_` reads the fake's
  // clock, so both must come after it.
  TempDir dir;
  FakePlatform fake;
  App app{fake};
  std::shared_ptr<FakeChildRecord> child;
  platform::Clock::Wall start_ = fake.clock_.wall_now();
};

TEST_F(UpdatesTest, TheEmptyRecordGivesThreeMembers) {
  // Optional fields that are unset are left out and not sent as null, while `downloaded` is
  // present even at 0. nlohmann::json sorts object keys, which gives the alphabetical order
  // expected here.
  EXPECT_EQ(update_snapshot(UpdateState{}, "0.1.11").dump(),
            R"({"current":"0.1.11","downloaded":0,"state":"idle"})");
  UpdateState full;
  full.state = "error";
  full.version = "0.1.12";
  full.notes = "n";
  full.date = "d";
  full.downloaded = 5;
  full.total = 9;
  full.error = "e";
  full.checked_at = "2025-03-01T00:00:00Z";
  EXPECT_EQ(update_snapshot(full, "0.1.11").dump(),
            R"({"checked_at":"2025-03-01T00:00:00Z","current":"0.1.11","date":"d",)"
            R"("downloaded":5,"error":"e","notes":"n","state":"error","total":9,)"
            R"("version":"0.1.12"})");
}

TEST_F(UpdatesTest, APushWithoutAnAgentSendsNothingAndTheNextReachesIt) {
  push_update_state(app);  // no agent: dropped
  agent_runs();
  push_update_state(app);
  // One snapshot and not two: a push made without an agent is not kept for later delivery.
  ASSERT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(snapshots()[0]["current"], "0.1.11");
  EXPECT_EQ(child->written,
            "{\"type\":\"update\",\"update\":{\"current\":\"0.1.11\","
            "\"downloaded\":0,\"state\":\"idle\"}}\n");
}

TEST_F(UpdatesTest, UtcNowText) {
  using std::chrono::sys_days;
  using Wall = platform::Clock::Wall;
  struct Case {
    Wall at;
    // Times before 1970 are held at the epoch, even half a second before it. Fractions are cut off
    // and not rounded: 23:59:59.999 on 29 February stays on that day.
    std::string text;
  } cases[] = {
      {Wall(-24h), "1970-01-01T00:00:00Z"},
      {Wall(-500ms), "1970-01-01T00:00:00Z"},
      {Wall(0s), "1970-01-01T00:00:00Z"},
      {sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 59s + 999ms,
       "2024-02-29T23:59:59Z"},
      {sys_days(std::chrono::year(2025) / 3 / 1) + 9h + 30min + 12s, "2025-03-01T09:30:12Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_now_text(c.at), c.text);
}

TEST_F(UpdatesTest, ThePostUpdateNotice) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    std::vector<std::string> languages;
    std::vector<std::pair<std::string, std::string>> shown;
    bool marker_stays;
  } cases[] = {
      {"running version with CRLF",
       "0.1.11\r\n",
       {"en-US"},
       {{"Quillo was updated", "Version 0.1.11 is installed."}},
       false},
      {"older version", "0.1.10", {"en-US"}, {}, false},
      {"not UTF-8", std::string("0.1.11\xff"), {"en-US"}, {}, true},
      {"no marker", std::nullopt, {"en-US"}, {}, false},
      {"he-IL", "0.1.11", {"he-IL", "en"}, {{"Quillo עודכן", "גרסה 0.1.11 מותקנת."}}, false},
      {"iw", "0.1.11", {"iw"}, {{"Quillo עודכן", "גרסה 0.1.11 מותקנת."}}, false},
      {"HE", "0.1.11", {"HE"}, {{"Quillo was updated", "Version 0.1.11 is installed."}}, false},
      {"h", "0.1.11", {"h"}, {{"Quillo was updated", "Version 0.1.11 is installed."}}, false},
      {"no language",
       "0.1.11",
       {},
       {{"Quillo was updated", "Version 0.1.11 is installed."}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    // Uses the fixture's directory, so marker() names the same file that this case's own App
    // reads.
    p.env.root = dir.path();
    p.env.languages = c.languages;
    p.install_notifications();
    App a{p};
    a.set_context(*build_context(embedded_assets()));
    std::filesystem::create_directories(marker().parent_path());
    // The case that is not UTF-8 leaves its marker behind. Without this removal the following "no
    // marker" case would find it.
    std::filesystem::remove(marker());
    // Binary mode writes the CRLF and the stray byte exactly as given on every platform.
    if (c.marker) std::ofstream(marker(), std::ios::binary) << *c.marker;
    announce_installed_update(a);
    EXPECT_EQ(p.notifications_fake.shown(), c.shown);
    EXPECT_EQ(std::filesystem::exists(marker()), c.marker_stays);
    // The periodic check starts on every start, whatever the marker said.
    EXPECT_EQ(p.tasks_.pending(), 1u);
  }
}

TEST_F(UpdatesTest, ANotificationThatFailsIsOneWarning) {
  fake.notifications_fake.fail = "no notification service";
  show_notification(app, "t", "b");
  auto records = fake.log.records();
  // The whole log is counted, so the failure must not be reported a second time under another
  // target.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::Level::Warn);
  EXPECT_EQ(records[0].target, kNotifyTarget);
  EXPECT_EQ(records[0].message, "notification not shown: no notification service");
}

TEST_F(UpdatesTest, ACheckThatFindsAnUpdateKeepsItAndNotifiesOncePerVersion) {
  agent_runs();
  finds("0.1.12");
  check_for_updates(app);
  check_for_updates(app);
  finds("0.1.13");
  check_for_updates(app);
  // Three checks push two snapshots each. The first goes from "checking" to "available"; the later
  // ones start from "available" and keep showing it, so the offer doesn't flicker in the agent's
  // view.
  EXPECT_THAT(states(), ElementsAre("checking", "available", "available", "available", "available",
                                    "available"));
  auto last = snapshots().back();
  EXPECT_EQ(last["version"], "0.1.13");
  EXPECT_EQ(last["notes"], "Faster search");
  EXPECT_EQ(last["date"], "2025-03-01 10:00:00.0 +00:00:00");
  EXPECT_EQ(last["checked_at"], "2025-03-01T00:00:00Z");
  // Three checks give two notices: the second check finds 0.1.12 again and stays quiet, though it
  // still writes its log line. 0.1.13 is a new version and is announced.
  EXPECT_THAT(fake.notifications_fake.shown(),
              ElementsAre(std::pair<std::string, std::string>(
                              "A new version of Quillo",
                              "Version 0.1.12 is ready. Open Quillo and choose Update now."),
                          std::pair<std::string, std::string>(
                              "A new version of Quillo",
                              "Version 0.1.13 is ready. Open Quillo and choose Update now.")));
  EXPECT_THAT(log_lines(platform::Level::Info),
              ElementsAre("update available: 0.1.12", "update available: 0.1.12",
                          "update available: 0.1.13"));
  auto s = app.update_state().lock();
  ASSERT_TRUE(s->pending);
  EXPECT_EQ(s->pending->version, "0.1.13");
  EXPECT_FALSE(s->busy);
  EXPECT_EQ(s->last_check, fake.clock_.wall_now());
}

TEST_F(UpdatesTest, TheNewVersionNoticeInHebrew) {
  fake.env.languages = {"he-IL"};
  finds("0.1.12");
  check_for_updates(app);
  EXPECT_THAT(
      fake.notifications_fake.shown(),
      ElementsAre(std::pair<std::string, std::string>(
          "גרסה חדשה של Quillo", "גרסה 0.1.12 מוכנה. פתחו את Quillo ולחצו על „עדכון עכשיו”.")));
}

TEST_F(UpdatesTest, OutcomesOfChecksAfterOneThatFoundAnUpdate) {
  agent_runs();
  finds("0.1.12");
  check_for_updates(app);
  // A failure while an update is pending keeps it offered.
  check_fails("connection refused");
  // The state returns to "available" with the error beside it, so the agent can show the failure
  // and still offer the earlier version.
  check_for_updates(app);
  {
    auto last = snapshots().back();
    EXPECT_EQ(last["state"], "available");
    EXPECT_EQ(last["error"], "connection refused");
    EXPECT_EQ(last["version"], "0.1.12");
    EXPECT_EQ(last["notes"], "Faster search");
    EXPECT_TRUE(app.update_state().lock()->pending);
  }
  EXPECT_THAT(fake.log.records().back().message, "update check failed: connection refused");
  EXPECT_EQ(fake.log.records().back().level, platform::Level::Warn);
  // Nothing newer any more: "Update now" is no longer offered.
  finds(std::nullopt);
  // A successful check that finds nothing clears the pending release, its version and the error
  // left by the failed check before it.
  check_for_updates(app);
  {
    auto last = snapshots().back();
    EXPECT_EQ(last["state"], "none");
    EXPECT_FALSE(last.contains("version"));
    EXPECT_FALSE(last.contains("error"));
    EXPECT_FALSE(app.update_state().lock()->pending);
  }
  EXPECT_EQ(log_lines(platform::Level::Info).back(), "up to date");
  // A failure with nothing pending.
  check_fails("no endpoint answered");
  // The same kind of failure as before now ends in "check_failed", because the previous check
  // removed the pending release. What is pending decides between the two outcomes.
  check_for_updates(app);
  EXPECT_EQ(snapshots().back()["state"], "check_failed");
  EXPECT_EQ(snapshots().back()["error"], "no endpoint answered");
}

TEST_F(UpdatesTest, ACheckAfterAFailedInstallationDoesNotStayChecking) {
  finds("0.1.12");
  check_for_updates(app);
  fake.updater_fake.on_install = [](const Release&, const Chunk&, const std::function<void()>&) {
    return Result<void>(Fail("Download request failed with status: 500"));
  };
  install_update(app);
  ASSERT_EQ(app.update_state().lock()->state, "error");
  // The failed installation left the state at "error" with the release still pending. A failing
  // check must then settle on "available", since it has no result of its own to replace
  // "checking".
  check_fails("timed out");
  check_for_updates(app);
  EXPECT_EQ(app.update_state().lock()->state, "available");
}

TEST_F(UpdatesTest, TheEndpointsOfACheck) {
  struct Case {
    std::optional<std::string> server;
    // The fixed endpoint comes first and the server's own, if it has a usable one, second.
    // Trailing slashes are trimmed, a base path is kept, and text that is not a URL adds no
    // endpoint. The placeholders in double braces are passed on unfilled.
    std::vector<std::string> endpoints;
  } cases[] = {
      {std::nullopt, {"https://updates.quillo.example/desktop/updates/{{target}}-{{arch}}.json"}},
      {"http://127.0.0.1:8080///",
       {"https://updates.quillo.example/desktop/updates/{{target}}-{{arch}}.json",
        "http://127.0.0.1:8080/desktop/update/{{target}}/{{arch}}/{{current_version}}"}},
      {"https://docs.example/base",
       {"https://updates.quillo.example/desktop/updates/{{target}}-{{arch}}.json",
        "https://docs.example/base/desktop/update/{{target}}/{{arch}}/{{current_version}}"}},
      {"", {"https://updates.quillo.example/desktop/updates/{{target}}-{{arch}}.json"}},
      {"not a url", {"https://updates.quillo.example/desktop/updates/{{target}}-{{arch}}.json"}},
  };
  for (const auto& c : cases) {
    app.agent_state().lock()->server = c.server;
    check_for_updates(app);
    auto request = fake.updater_fake.checks().back();
    EXPECT_EQ(request.endpoints, c.endpoints) << c.server.value_or("(none)");
    EXPECT_EQ(request.timeout, 30s);
    EXPECT_EQ(request.current_version, "0.1.11");
  }
}

TEST_F(UpdatesTest, TheBeforeExitHookStopsTheAgent) {
  agent_runs();
  check_for_updates(app);
  // Calls the hook by hand, as the updater would before it ends the process. The agent must be
  // killed with `quitting` set.
  fake.updater_fake.checks().back().before_exit();
  EXPECT_TRUE(child->killed);
  EXPECT_TRUE(app.agent_state().lock()->quitting);
}

// The periodic loop: `act` runs after every sleep with the seconds since start;
// the loop is stopped at `until`. Gives the moments (seconds) of each check.
class UpdateLoopTest : public UpdatesTest {
 protected:
  // The callbacks set here refer to locals of this call, so they are valid only while
  // run_update_loop() runs. That call returns once the clock is stopped.
  std::vector<long> run_loop(long until, std::function<void(long)> act = {}) {
    std::vector<long> checks;
    fake.updater_fake.on_check = [&](const UpdateRequest&) -> Result<std::optional<Release>> {
      checks.push_back(std::stol(wall_offset()));
      return std::optional<Release>();
    };
    // Measures with the monotonic clock, so a test that changes the wall clock doesn't disturb
    // `act` or the stop time. `act` runs before the loop's next look at the state, so what it
    // changes counts in that same pass.
    fake.clock_.on_sleep = [&] {
      long now =
          std::chrono::duration_cast<std::chrono::seconds>(fake.clock_.now() - mono_start_).count();
      if (act) act(now);
      if (now >= until) fake.clock_.stop();
    };
    run_update_loop(app);
    return checks;
  }
  platform::Clock::Monotonic mono_start_ = fake.clock_.now();
};

TEST_F(UpdateLoopTest, TwentySecondsAfterStartThenEverySixHours) {
  agent_runs();
  // The first check comes at 20 s and the others 21600 s apart: 21620 and 43220. The next would be
  // at 64820, beyond the 46800 s this run lasts.
  EXPECT_THAT(run_loop(13 * 3600), ElementsAre(20, 21620, 43220));
  EXPECT_EQ(fake.clock_.sleeps().front(), 20s);
  EXPECT_EQ(fake.clock_.sleeps()[1], 60s);
}

TEST_F(UpdateLoopTest, OnlyWhileTheAgentIsReady) {
  // The loop wakes at 20, 80, 140 and 200 s. The port is set during the wake at 200, and that same
  // pass makes the check. The earlier passes find no port and skip it.
  EXPECT_THAT(run_loop(400,
                       [&](long now) {
                         if (now >= 200) app.agent_state().lock()->port = 4711;
                       }),
              ElementsAre(200));
}

TEST_F(UpdateLoopTest, ACheckFromTheTrayMovesTheNextOne) {
  agent_runs();
  bool clicked = false;
  auto checks = run_loop(12 * 3600, [&](long now) {
    // The loop wakes at 20 + 60n seconds, so the first moment past 18000 is 18020. The flag lets
    // the tray's check happen once only.
    if (now >= 5 * 3600 && !clicked) {
      clicked = true;
      menu_update_check_task(app);
    }
  });
  // The tray's check at the first moment past hour 5, the next periodic one at
  // the first pass of the loop at or after hour 11.
  EXPECT_THAT(checks, ElementsAre(20, 18020, 39620));
}

TEST_F(UpdateLoopTest, AClockSetBackChecksAtOnce) {
  agent_runs();
  bool set_back = false;
  auto checks = run_loop(400, [&](long now) {
    if (now >= 100 && !set_back) {
      set_back = true;
      fake.clock_.set_wall(fake.clock_.wall_now() - 24h);
    }
  });
  ASSERT_EQ(checks.size(), 2u);
  // The wake after 100 s is at 140, where the clock goes back a day. The last check now lies in
  // the future, which makes a new one due at once, at 140 - 86400 = -86260 s. The passes up to 400
  // s add no third check.
  EXPECT_EQ(checks[1], 140 - 24 * 3600);
}

TEST_F(UpdateLoopTest, ABusyInstallationIsRetriedEveryMinute) {
  agent_runs();
  // With `busy` set, a check returns before it asks the updater, so nothing is recorded at 20, 80
  // or 140 s. The skipped attempt doesn't use up the six hours, and the pass at 200 s succeeds.
  app.update_state().lock()->busy = true;
  auto checks = run_loop(300, [&](long now) {
    if (now >= 200) app.update_state().lock()->busy = false;
  });
  EXPECT_THAT(checks, ElementsAre(200));
}

TEST_F(UpdatesTest, TheSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool started;
    bool installs;
  } cases[] = {
      {{"quillo-desktop"}, false, false},
      {{"quillo-desktop", "--check-updates"}, true, false},
      {{"quillo-desktop", "--install-update"}, true, true},
      {{"quillo-desktop", "--check-updates", "--install-update"}, true, true},
      {{"quillo-desktop", "--install-update", "--check-updates"}, true, true},
      {{"quillo-desktop", "--Install-Update"}, false, false},
      {{"quillo-desktop", "--check-updates=1"}, false, false},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.install_updater();
    p.install_notifications();
    App a{p};
    a.set_context(*build_context(embedded_assets()));
    // Marks the agent as ready, so the queued task goes straight to the check without polling.
    a.agent_state().lock()->port = 4711;
    bool installed = false;
    p.updater_fake.on_check = [](const UpdateRequest&) -> Result<std::optional<Release>> {
      return release("0.1.12");
    };
    p.updater_fake.on_install = [&](const Release&, const Chunk&, const std::function<void()>&) {
      installed = true;
      // Failing on purpose ends the attempt here; a success would go on to restart the shell. The
      // flag has already recorded that an installation was tried.
      return Result<void>(Fail("stop here"));
    };
    EXPECT_EQ(handle_update_flags(a, c.args), c.started) << c.args.back();
    // The switch only queues its work, so the counts below have a meaning only after the queue has
    // run.
    p.tasks_.run_all();
    EXPECT_EQ(p.updater_fake.checks().size(), c.started ? 1u : 0u) << c.args.back();
    EXPECT_EQ(installed, c.installs) << c.args.back();
  }
}

TEST_F(UpdatesTest, ASwitchWaitsForTheAgentAtMostAMinute) {
  // Ready after 3 polls: the check follows at once.
  fake.clock_.on_sleep = [&] {
    if (fake.clock_.sleeps().size() == 3) app.agent_state().lock()->port = 4711;
  };
  check_then_install(app, false);
  EXPECT_EQ(fake.clock_.sleeps().size(), 3u);
  EXPECT_EQ(fake.updater_fake.checks().size(), 1u);
  // Never ready: 240 polls of 250 ms, then the check anyway.
  fake.clock_.on_sleep = {};
  app.agent_state().lock()->port = 0;
  check_then_install(app, true);
  // The fake clock records the sleeps of both calls: 3 from the first and 240 from the second, 243
  // in all.
  EXPECT_EQ(fake.clock_.sleeps().size(), 3u + 240u);
  EXPECT_EQ(fake.updater_fake.checks().size(), 2u);
}

class UpdateInstallTest : public UpdatesTest {
 protected:
  // Leaves each test with a ready agent and 0.1.12 pending. The output is cleared last, so
  // snapshots()[0] is the first one sent by the installation and not by this check.
  void SetUp() override {
    agent_runs();
    finds("0.1.12");
    check_for_updates(app);
    child->written.clear();
  }
  // The download sends `chunks` chunks of 1000 bytes `every` apart, then
  // finishes; the installation then gives `outcome`.
  void download(int chunks, std::chrono::milliseconds every, std::optional<std::uint64_t> total,
                Result<void> outcome) {
    // Copies the arguments, because the installation calls this after download() has returned.
    fake.updater_fake.on_install = [=, this](const Release& r, const Chunk& on_chunk,
                                             const std::function<void()>& done) {
      installed.push_back(r.version);
      for (int i = 0; i < chunks; ++i) {
        // Time moves before the chunk is delivered, so the code that limits the reports sees the
        // new moment.
        fake.clock_.advance(every);
        on_chunk(1000, total);
      }
      // Marks the end of the download and moves the state to "installing". It is called whatever
      // `outcome` is, so a failure given here is one of the installation and not of the download.
      done();
      return outcome;
    };
  }
  std::vector<std::string> installed;
};

TEST_F(UpdateInstallTest, QuickChunksAreCountedButNotReported) {
  download(10, 10ms, 10000, Fail("bad signature"));
  install_update(app);
  // Ten chunks 10 ms apart take 100 ms, less than the quarter second between reports, so no
  // progress snapshot is sent. The "installing" one still carries the full count, 10 x 1000 =
  // 10000, and the total.
  EXPECT_THAT(states(), ElementsAre("downloading", "installing", "error"));
  EXPECT_EQ(snapshots()[0]["downloaded"], 0);
  EXPECT_FALSE(snapshots()[0].contains("total"));
  EXPECT_EQ(snapshots()[1]["downloaded"], 10000);
  EXPECT_EQ(snapshots()[1]["total"], 10000);
}

TEST_F(UpdateInstallTest, SteadyChunksAreReportedAtMostEveryQuarterSecond) {
  download(100, 20ms, std::nullopt, Fail("bad signature"));
  install_update(app);
  auto s = states();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front(), "downloading");
  EXPECT_LE(std::count(s.begin(), s.end(), "downloading"), 1 + 8);
  // The download lasts 100 x 20 = 2000 ms, so there can be at most 2000 / 250 = 8 reports. Chunks
  // come in steps of 20 ms, so a report falls every 260 ms, which fits 7 times. The extra 1 is the
  // snapshot sent at the start.
  EXPECT_GE(std::count(s.begin(), s.end(), "downloading"), 1 + 7);
  // No Content-Length: "total" in no snapshot of this download.
  for (const auto& snap : snapshots()) EXPECT_FALSE(snap.contains("total")) << snap.dump();
}

TEST_F(UpdateInstallTest, AFailureKeepsTheUpdateForAnotherAttempt) {
  download(3, 1ms, 3000, Fail("the signature of the package does not match"));
  install_update(app);
  auto last = snapshots().back();
  EXPECT_EQ(last["state"], "error");
  EXPECT_EQ(last["error"], "the signature of the package does not match");
  EXPECT_EQ(last["version"], "0.1.12");
  EXPECT_EQ(last["downloaded"], 3000);
  EXPECT_EQ(last["total"], 3000);
  {
    auto s = app.update_state().lock();
    // Keeping the release and clearing `busy` are both needed for a second attempt: without the
    // first there is nothing to install, and without the second the call returns at once.
    EXPECT_TRUE(s->pending);
    EXPECT_FALSE(s->busy);
  }
  // The marker already names the version.
  std::ifstream in(marker(), std::ios::binary);
  // The marker is written before the installation gives its outcome, so it is there after a
  // failure as well.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0.1.12");
  EXPECT_EQ(log_lines(platform::Level::Error).back(),
            "update failed: the signature of the package does not match");
  // The second attempt starts again from nothing.
  child->written.clear();
  download(1, 1ms, std::nullopt, Fail("again"));
  install_update(app);
  // The 3000 bytes and the total of the first attempt must not carry over into the second one's
  // first snapshot.
  EXPECT_EQ(snapshots()[0]["downloaded"], 0);
  EXPECT_FALSE(snapshots()[0].contains("total"));
  EXPECT_THAT(installed, ElementsAre("0.1.12", "0.1.12"));
  auto infos = log_lines(platform::Level::Info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "installing update 0.1.12"), 2);
}

TEST_F(UpdateInstallTest, ASuccessRestartsTheShellWithTheAgentStopping) {
  download(2, 1ms, 2000, Ok());
  install_update(app);
  fake.drain();
  EXPECT_TRUE(fake.restart_asked());
  EXPECT_TRUE(app.agent_state().lock()->quitting);
  EXPECT_EQ(log_lines(platform::Level::Info).back(), "update installed; restarting");
  // After a success `busy` stays set, so no check or second installation can begin before the
  // restart.
  EXPECT_TRUE(app.update_state().lock()->busy);
}

TEST_F(UpdateInstallTest, AFailedInstallationLeavesTheAgentRunning) {
  bool seen_exit = false;
  fake.credentials_fake.entries[{"io.quillo.desktop", "cache-key"}] = "AGE-SECRET-KEY-1TEST";
  // A restarted agent's output ends at once.
  fake.processes_fake.on_spawn = [](FakeChildRecord& c) -> Result<void> {
    c.events->close();
    return Ok();
  };
  // The package fails to unpack before the agent is stopped: it runs on.
  fake.updater_fake.on_install = [](const Release&, const Chunk&,
                                    const std::function<void()>& done) {
    // Reports the download as finished but never calls the exit hook, so the agent is neither
    // killed nor marked as quitting when the error comes back.
    done();
    return Result<void>(Fail("the update package does not unpack: a FIFO"));
  };
  install_update(app);
  EXPECT_FALSE(child->killed);
  {
    // The braces release the lock before the next install_update(), which works on the same agent
    // state.
    auto s = app.agent_state().lock();
    EXPECT_FALSE(s->quitting);
    EXPECT_TRUE(s->child);
  }
  EXPECT_EQ(snapshots().back()["state"], "error");
  // The exchange fails after the hook stopped the agent. While its run has
  // not seen the exit (the port is still set), that run restarts it.
  fake.updater_fake.on_install = [this, &seen_exit](const Release& r, const Chunk&,
                                                    const std::function<void()>& done) {
    done();
    r.request.before_exit();
    stop_agent_before_update(app);  // the hook of a real check
    if (!seen_exit) return Result<void>(Fail("can't put the update in place: no space"));
    app.agent_state().lock()->port = 0;  // what the run does when it sees the exit
    return Result<void>(Fail("can't put the update in place: no space"));
  };
  install_update(app);
  EXPECT_TRUE(child->killed);
  {
    auto s = app.agent_state().lock();
    EXPECT_FALSE(s->quitting);
    // `quitting` is cleared again, which lets the agent's own run restart it. A start recorded
    // here as well would give two agents.
    EXPECT_TRUE(s->starts.empty());
  }
  // Once the run has seen it, the agent is started here.
  seen_exit = true;
  install_update(app);
  {
    auto s = app.agent_state().lock();
    EXPECT_FALSE(s->quitting);
    // With the port at 0 no run is left to bring the agent back, so the failed installation
    // records exactly one start itself.
    EXPECT_EQ(s->starts.size(), 1u);
  }
  fake.tasks_.run_all();
  // The recorded start is queued work, so the new process appears only after run_all(). The two
  // children are the agent from SetUp() and its replacement, which receives the stored key on its
  // standard input.
  ASSERT_EQ(fake.processes_fake.children().size(), 2u);
  EXPECT_THAT(fake.processes_fake.children()[1]->written, HasSubstr("AGE-SECRET-KEY-1TEST"));
  EXPECT_EQ(log_lines(platform::Level::Error).back(),
            "update failed: can't put the update in place: no space");
  EXPECT_EQ(app.update_state().lock()->state, "error");
}

TEST_F(UpdateInstallTest, OneAtATime) {
  // A check while the download runs returns at once and sends nothing.
  fake.updater_fake.on_install = [&](const Release&, const Chunk& on_chunk,
                                     const std::function<void()>&) {
    // Both calls are made from inside the running installation. Comparing the agent's output and
    // the number of checks shows that neither pushed a snapshot nor reached the updater.
    auto before = child->written;
    auto checks = fake.updater_fake.checks().size();
    check_for_updates(app);
    install_update(app);
    EXPECT_EQ(child->written, before);
    EXPECT_EQ(fake.updater_fake.checks().size(), checks);
    on_chunk(1, std::nullopt);
    return Result<void>(Fail("stop"));
  };
  install_update(app);
  // "Update now" while a check runs does nothing; the state stays "checking".
  fake.updater_fake.on_check = [&](const UpdateRequest&) -> Result<std::optional<Release>> {
    int installs = 0;
    fake.updater_fake.on_install = [&](const Release&, const Chunk&, const std::function<void()>&) {
      ++installs;
      return Result<void>(Ok());
    };
    // SetUp() left a release pending, so what holds this call back is the running check and not
    // the lack of something to install.
    install_update(app);
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(app.update_state().lock()->state, "checking");
    return std::optional<Release>();
  };
  // A check moves "error" to "checking" but leaves "available" as it is, so the expectation inside
  // the callback needs this starting state.
  app.update_state().lock()->state = "error";
  check_for_updates(app);
  // Nothing pending: nothing happens.
  child->written.clear();
  // The check above found nothing newer and so dropped the pending release. The call now returns
  // before it sends even a "downloading" snapshot.
  install_update(app);
  EXPECT_THAT(child->written, IsEmpty());
}

}  // namespace
}  // namespace quillo::shell
