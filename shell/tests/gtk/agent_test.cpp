// The real shell with the real agent: the cache key in a real keychain
// (gnome-keyring on the test's own session bus), the hand-over of the window
// through the one-time entry, and a restart after the agent was killed.
#include <signal.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "gtk/window_harness.h"
#include "startup/startup.h"
#include "supervisor/supervisor.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::screenshot;
using testing::wait_until;

constexpr char kService[] = "io.quillo.desktop";
constexpr char kAccount[] = "cache-key";

// What a shell command printed on standard output.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The keychain's items of the shell's service and `account`, as secret-tool
// lists them.
int keychain_items(const std::string& account) {
  std::string listed = run_command(std::string("secret-tool search --all service ") + kService +
                                   " account " + account + " 2>&1");
  int items = 0;
  for (std::size_t at = 0; (at = listed.find("\n[/", at)) != std::string::npos; ++at) ++items;
  if (listed.starts_with("[/")) ++items;
  return items;
}

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A keychain of the test's own, unlocked with a throw-away password.
    ASSERT_EQ(std::system("printf test | gnome-keyring-daemon --unlock --components=secrets "
                          ">/dev/null 2>&1"),
              0);
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    app_ = std::make_unique<App>(*platform_);
    auto built = assemble(*app_);
    ASSERT_TRUE(built) << built.error().Text();
  }

  // Runs the whole shell; `steps` runs as a task once the loop is ready and
  // the application quits when it returns.
  void run(std::function<void(platform::Window&)> steps) {
    auto status = platform_->run([&](platform::RunEvent e) {
      on_run_event(*app_, e);
      if (e != platform::RunEvent::Ready) return;
      platform_->tasks().spawn([&] {
        if (auto w = app_->main_window())
          steps(*w);
        else
          ADD_FAILURE() << "no main window";
        platform_->loop().exit(0);
      });
    });
    ASSERT_TRUE(status) << status.error().Text();
  }

  std::optional<std::string> stored_key() {
    auto got = platform_->credentials().get_password(kService, kAccount);
    if (!got) return std::nullopt;
    return *got;
  }

  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
};

TEST_F(AgentEndToEndTest, TheKeychainKeepsOneEntryPerServiceAndAccount) {
  auto& keychain = platform_->credentials();
  auto none = keychain.get_password(kService, "other-account");
  ASSERT_TRUE(none) << none.error().error.Text();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(keychain.set_password(kService, "other-account", "first"));
  ASSERT_TRUE(keychain.set_password(kService, "other-account", "second \u05D0"));
  auto got = keychain.get_password(kService, "other-account");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second \u05D0");
  EXPECT_EQ(
      run_command(std::string("secret-tool lookup service ") + kService + " account other-account"),
      "second \u05D0");
  EXPECT_EQ(keychain_items("other-account"), 1);
}

TEST_F(AgentEndToEndTest, TheWindowLandsOnTheWelcomePageAndComesBackAfterTheAgentIsKilled) {
  run([&](platform::Window& w) {
    // The first start makes the key, keeps it in the keychain and enters.
    ASSERT_TRUE(wait_until(w,
                           "location.host.startsWith('127.0.0.1:') && "
                           "location.pathname === '/__desktop/' && "
                           "document.readyState === 'complete'",
                           std::chrono::seconds(60)))
        << w.url();
    EXPECT_EQ(eval_sync(w, "location.hash").value_or(""), "\"#welcome\"");
    auto key = stored_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->starts_with("AGE-SECRET-KEY-1")) << key->substr(0, 15);
    EXPECT_EQ(keychain_items(kAccount), 1);
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "agent-welcome"), "");

    int pid = 0;
    {
      auto state = lock_agent_state(*app_);
      ASSERT_TRUE(state->child);
      ASSERT_NE(state->port, 0);
      pid = state->child->pid();
      EXPECT_EQ(state->starts.size(), 1u);
    }
    // The page as it is now; a page loaded again lacks the mark.
    ASSERT_TRUE(eval_sync(w, "window.__before_kill = true"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    // Restarted with the same key, and the window let in again on its page.
    ASSERT_TRUE(wait_until(w,
                           "!window.__before_kill && location.pathname === '/__desktop/' && "
                           "document.readyState === 'complete'",
                           std::chrono::seconds(60)))
        << w.url();
    {
      auto state = lock_agent_state(*app_);
      EXPECT_EQ(state->starts.size(), 2u);
      ASSERT_TRUE(state->child);
      EXPECT_NE(state->child->pid(), pid);
      EXPECT_NE(state->port, 0);
    }
    EXPECT_EQ(stored_key(), key);
    EXPECT_EQ(keychain_items(kAccount), 1);
    // The agent's own page is what the window shows, not its locked-out placeholder.
    EXPECT_NE(eval_sync(w, "document.body.innerText.trim()").value_or(""), "\"Quillo\u2026\"");
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "agent-welcome-after-restart"), "");
  });
  // Quitting killed the agent.
  EXPECT_TRUE(lock_agent_state(*app_)->quitting);
}

}  // namespace
}  // namespace quillo::shell
