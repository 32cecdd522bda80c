// Start-up, the close hook, the command table and the run-loop events, against
// the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "startup/startup.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

using platform::fake::FakePlatform;
using ::testing::ElementsAre;

// Runs the real start-up code on a fake platform and checks what that platform recorded. start()
// calls assemble and then the platform's run, whose events go to on_run_event; once Ready has been
// handled, the main window exists and the agent's start is noted in the agent state, which the
// cases read and change under its lock. start() leaves the supervision task in its queue, so a
// case that needs an agent process spawns one itself. Failures and a second instance have to be
// set on fake before assemble is called.
class StartupTest : public ::testing::Test {
 protected:
  // Assembles and runs the shell up to Ready.
  void start() {
    auto built = assemble(app);
    ASSERT_TRUE(built) << built.error().Text();
    ASSERT_EQ(*built, platform::Built::Primary);
    auto status = fake.run([this](platform::RunEvent e) { on_run_event(app, e); });
    ASSERT_TRUE(status) << status.error().Text();
  }
  // The lock is a temporary and is gone when the statement ends, so a case can take it again right
  // after.
  bool quitting() { return app.agent_state().lock()->quitting; }

  // Declared before app, so the platform is built before the App made from it and is destroyed
  // after it.
  FakePlatform fake;
  App app{fake};
};

TEST_F(StartupTest, FacilitiesAndHooksInTheirOrder) {
  start();
  // ElementsAre compares the order and the count too, so a facility installed early, late or twice
  // fails here.
  EXPECT_THAT(fake.installed,
              ElementsAre("single_instance", "log", "processes", "opener", "window_state",
                          "global_shortcuts", "updater", "notifications"));
  EXPECT_THAT(fake.hooks, ElementsAre("command_handler", "setup", "window_events"));
  ASSERT_TRUE(fake.log_settings);
  EXPECT_EQ(fake.log_settings->level, platform::Level::Info);
  EXPECT_EQ(fake.log_settings->max_file_bytes, 40000u);
  ASSERT_TRUE(fake.window_state_settings);
  EXPECT_EQ(fake.window_state_settings->file_name, ".window-state.json");
  EXPECT_TRUE(fake.window_state_settings->size && fake.window_state_settings->position &&
              fake.window_state_settings->maximized);
  ASSERT_TRUE(fake.config);
  EXPECT_EQ(fake.config->identifier, "io.quillo.desktop");
  EXPECT_EQ(fake.config->product_name, "Quillo");
}

TEST_F(StartupTest, SetupMakesTheMainWindowOnTheStartPage) {
  start();
  auto w = fake.fake_window("main");
  ASSERT_TRUE(w);
  const auto& s = w->settings();
  EXPECT_EQ(s.url, "quillo://localhost/index.html");
  EXPECT_EQ(s.title, "Quillo");
  EXPECT_EQ(s.inner_size, (platform::Size{1280, 820}));
  ASSERT_TRUE(s.min_inner_size);
  EXPECT_EQ(*s.min_inner_size, (platform::Size{900, 600}));
  EXPECT_TRUE(s.center);
  EXPECT_EQ(s.background.r, 246);
  EXPECT_EQ(s.background.g, 247);
  EXPECT_EQ(s.background.b, 252);
  EXPECT_EQ(s.background.a, 255);
  EXPECT_FALSE(s.native_file_drop);
  EXPECT_TRUE(s.visible && s.resizable && s.decorated && s.focused);
  EXPECT_TRUE(s.hooks.on_navigation && s.hooks.on_new_window && s.hooks.on_page_load &&
              s.hooks.on_download);
  EXPECT_THAT(fake.shortcuts_fake.registered, ElementsAre("CmdOrCtrl+Shift+Space"));
  // The agent's start is recorded and its supervision task launched.
  EXPECT_EQ(app.agent_state().lock()->starts.size(), 1u);
  // A lower bound: the supervision task has to be there, and other queued work would be no
  // failure.
  EXPECT_GE(fake.tasks_.pending(), 1u);
  EXPECT_THAT(fake.run_events, ElementsAre(platform::RunEvent::Ready));
}

TEST_F(StartupTest, AShortcutHeldElsewhereIsOneWarningAndTheRestStarts) {
  fake.shortcuts_fake.fail = "another program holds CmdOrCtrl+Shift+Space";
  start();
  int warnings = 0;
  for (const auto& r : fake.log.records()) {
    if (r.level != platform::Level::Warn) continue;
    ++warnings;
    EXPECT_EQ(r.target, "quillo_desktop_lib");
    EXPECT_EQ(r.message,
              "global shortcut CmdOrCtrl+Shift+Space unavailable: another program holds "
              "CmdOrCtrl+Shift+Space");
  }
  // The loop checks the text of each warning; the count catches a repeated warning and also a
  // missing one.
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(fake.fake_window("main"));
  EXPECT_EQ(app.agent_state().lock()->starts.size(), 1u);
}

TEST_F(StartupTest, AWindowThatCannotBeMadeFailsTheStartBeforeTheAgent) {
  fake.fail_window = "no display";
  ASSERT_TRUE(assemble(app));
  auto status = fake.run([this](platform::RunEvent e) { on_run_event(app, e); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "no display");
  // The failed window ends the start early: no start time is noted and no task is queued, so no
  // agent runs behind a shell without a window.
  EXPECT_TRUE(app.agent_state().lock()->starts.empty());
  EXPECT_EQ(fake.tasks_.pending(), 0u);
}

TEST_F(StartupTest, ASecondStartIsHandedOver) {
  fake.another_instance_runs = true;
  auto built = assemble(app);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, platform::Built::HandedOver);
  EXPECT_FALSE(fake.fake_window("main"));
}

TEST_F(StartupTest, ClosingTheMainWindowHidesItUnlessQuitting) {
  start();
  auto w = fake.fake_window("main");
  ASSERT_TRUE(w);
  // user_closes answers whether the close went through. The window is hidden but not destroyed, so
  // it can be shown again, and the missing exit status means the shell runs on.
  EXPECT_FALSE(w->user_closes());
  EXPECT_FALSE(w->visible());
  EXPECT_FALSE(w->destroyed());
  EXPECT_FALSE(fake.exit_status());
  // A failure to hide changes nothing.
  w->fail_operations("hide failed");
  EXPECT_FALSE(w->user_closes());
  w->fail_operations("");

  app.agent_state().lock()->quitting = true;
  EXPECT_TRUE(w->user_closes());
  EXPECT_TRUE(w->destroyed());
}

TEST_F(StartupTest, OtherWindowsAndEventsAreLeftAlone) {
  start();
  auto other = fake.create_window(platform::WindowSettings{.label = "other"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(fake.fake_window("other")->user_closes());
  platform::WindowEvent focus{platform::WindowEvent::Kind::Focused};
  // The hook gets the main window but an event of another kind, so here the kind alone has to keep
  // it from hiding the window.
  hide_main_on_close(app, *fake.fake_window("main"), focus);
  EXPECT_FALSE(focus.prevent_close);
  EXPECT_TRUE(fake.fake_window("main")->visible());
}

TEST_F(StartupTest, QuitSetsQuittingAndTheExitStopsTheAgent) {
  start();
  // The supervision task has not run, so there is no agent yet; this one is put into the agent
  // state by hand for the exit to find.
  auto child = fake.processes_fake.spawn("/fake/bin/quillo-agent", {});
  ASSERT_TRUE(child);
  // Taken before the handle moves into the agent state; the record still tells of the kill after
  // the exit has let the handle go.
  auto record = fake.processes_fake.children().back();
  app.agent_state().lock()->child = std::move(child->child);

  fake.loop().exit(0);
  fake.drain();
  EXPECT_EQ(fake.exit_status(), 0);
  EXPECT_THAT(fake.run_events,
              ElementsAre(platform::RunEvent::Ready, platform::RunEvent::ExitRequested,
                          platform::RunEvent::Exit));
  EXPECT_TRUE(quitting());
  EXPECT_TRUE(record->killed);
  EXPECT_FALSE(app.agent_state().lock()->child);
}

TEST_F(StartupTest, OnlyRetryAgentIsACommand) {
  start();
  // The start page in window "main": retry_agent answers null and restarts.
  app.agent_state().lock()->port = 8123;
  auto answer = fake.invoke("main", "retry_agent");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "null");
  {
    auto state = app.agent_state().lock();
    // The port went from 8123 to 0, so nothing can take the old agent's port for a live one before
    // the new agent reports.
    EXPECT_EQ(state->port, 0);
    EXPECT_EQ(state->starts.size(), 1u);  // emptied, then the new start
  }
  // Every other name is no command of the shell, also when the access table
  // let it through.
  for (const char* name :
       {"retry-agent", "Retry_agent", "retry_agent ", "plugin:event|listen", ""}) {
    // Built by hand to go straight to the dispatcher. Window and address are those of a valid
    // call, so the name alone decides; "retry_agent " with its trailing blank shows that names
    // must match exactly.
    platform::CommandCall call{"main", "quillo://localhost/index.html", name, "{}"};
    EXPECT_FALSE(dispatch_command(app, call)) << name;
  }
}

}  // namespace
}  // namespace quillo::shell
