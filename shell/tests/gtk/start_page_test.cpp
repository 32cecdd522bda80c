// The main window on the real platform: the start page as it is served and
// shown, its two views, the command bridge and who may use it.
#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gtk/window_harness.h"
#include "lib/app.h"
#include "lib/startup.h"
#include "lib/window.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::PageServer;
using testing::screenshot;
using testing::wait_until;

// The shell assembled on the GTK platform, with a setup that makes only the
// main window (no tray, no agent), so the window can be looked at alone.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    app_ = std::make_unique<App>(*platform_);
    auto built = assemble(*app_);
    ASSERT_TRUE(built) << built.error().Text();
    platform_->set_setup([this]() -> Result<void> {
      auto w = platform_->create_window(main_window_settings(*app_));
      if (!w) return Fail(w.error());
      return Ok();
    });
  }

  // Runs the loop; `steps` runs as a task once the loop is ready and the
  // application ends when it returns.
  void run(std::function<void(platform::Window&)> steps) {
    auto status = testing::run_app(*app_, std::move(steps));
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, 0);
  }

  // Records the commands that reach the dispatcher instead of running them.
  void record_commands() {
    platform_->set_command_handler(
        [this](const platform::CommandCall& call) -> std::optional<Result<std::string>> {
          std::lock_guard lock(mu_);
          calls_.push_back(call);
          if (call.command == "retry_agent") return Result<std::string>("null");
          return std::nullopt;
        });
  }
  std::vector<platform::CommandCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<platform::CommandCall> calls_;
};

// Calls `command` through the page's bridge; the outcome as JSON:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string invoke_from_page(platform::Window& w, const std::string& command) {
  auto started = eval_sync(w, "window.__r = null; window.__QUILLO_IPC__.invoke('" + command +
                                  "').then(v => { window.__r = {ok: true, value: v}; }, "
                                  "e => { window.__r = {ok: false, error: e.message}; }); true");
  if (!started) return started.error().Text();
  if (!wait_until(w, "window.__r")) return "no answer";
  return eval_sync(w, "JSON.stringify(window.__r)").value_or("?");
}

TEST_F(MainWindowTest, OpensOnTheStartPageCentredAndShowsBothViews) {
  run([&](platform::Window& w) {
    ASSERT_TRUE(
        wait_until(w, "document.readyState === 'complete' && document.getElementById('starting')"))
        << eval_sync(w, "document.documentElement.outerHTML").value_or("?");
    EXPECT_EQ(w.url(), "quillo://localhost/index.html");
    EXPECT_EQ(eval_sync(w, "document.title").value_or(""), "\"Quillo\"");
    EXPECT_EQ(eval_sync(w, "document.getElementById('starting').hidden").value_or(""), "false");
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed').hidden").value_or(""), "true");
    auto g = testing::on_main<Result<platform::Geometry>>(*platform_, [&] { return w.geometry(); });
    ASSERT_TRUE(g);
    EXPECT_EQ(g->inner_size, (platform::Size{1280, 820}));
    // Centred on the 1920 x 1080 screen of the test's X server.
    EXPECT_EQ(g->position, (platform::Position{320, 130}));
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-starting"), "");

    ASSERT_TRUE(w.navigate("quillo://localhost/index.html#error=the%20agent%20keeps%20stopping"));
    ASSERT_TRUE(wait_until(w, "!document.getElementById('failed').hidden"));
    EXPECT_EQ(eval_sync(w, "document.getElementById('failed-text').textContent").value_or(""),
              "\"the agent keeps stopping\"");
    ASSERT_TRUE(testing::wait_painted(w));
    EXPECT_NE(screenshot("Quillo", "start-page-error"), "");
  });
}

TEST_F(MainWindowTest, TheStartPageMayCallRetryAgentAndNothingElse) {
  record_commands();
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, "document.readyState === 'complete' && window.__QUILLO_IPC__"));
    EXPECT_EQ(invoke_from_page(w, "retry_agent"), R"("{\"ok\":true,\"value\":null}")");
    for (const char* other : {"plugin:window|close", "plugin:event|listen", "open"}) {
      EXPECT_EQ(invoke_from_page(w, other), std::string(R"("{\"ok\":false,\"error\":\"command )") +
                                                other + R"( not allowed\"}")");
    }
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, "retry_agent");
    EXPECT_EQ(seen[0].window_label, "main");
    EXPECT_EQ(seen[0].page_url, "quillo://localhost/index.html");
  });
}

TEST_F(MainWindowTest, APageOfTheAgentsOriginInMainCannotReachTheBridge) {
  PageServer agent(R"(<!doctype html><title>Agent page</title><script>
    window.__seen = typeof window.__QUILLO_IPC__ + '|' +
        typeof (window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.quillo);
    document.addEventListener('quillo-ipc-reply', (e) => { window.__reply = e.detail; });
    document.dispatchEvent(new CustomEvent('quillo-ipc-call',
        { detail: JSON.stringify({ id: 1, cmd: 'retry_agent', args: {} }) }));
  </script>)");
  record_commands();
  platform_->set_setup([this]() -> Result<void> {
    auto s = main_window_settings(*app_);
    s.hooks.on_navigation = nullptr;  // this test is about the bridge, not the navigation policy
    auto w = platform_->create_window(std::move(s));
    if (!w) return Fail(w.error());
    return Ok();
  });
  run([&](platform::Window& w) {
    std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/app/";
    ASSERT_TRUE(wait_until(w, "document.readyState === 'complete' && window.__QUILLO_IPC__"));
    ASSERT_TRUE(w.navigate(url));
    ASSERT_TRUE(wait_until(w, "location.port === '" + std::to_string(agent.port()) +
                                  "' && document.readyState === 'complete'"));
    EXPECT_EQ(eval_sync(w, "window.__seen").value_or(""), R"("undefined|undefined")");
    // A round trip later no answer has come to the forged call.
    EXPECT_EQ(eval_sync(w, "typeof window.__reply").value_or(""), R"("undefined")");
    EXPECT_TRUE(calls().empty());
  });
}

}  // namespace
}  // namespace quillo::shell
