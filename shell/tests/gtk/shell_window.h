// The shell assembled on the GTK platform, with a setup that makes only the
// main window (no tray, no agent), so the window can be looked at alone.
#pragma once

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.h"
#include "gtk/window_harness.h"
#include "startup/startup.h"
#include "window/main_window.h"

namespace quillo::shell {

// The start page itself has loaded, not the blank page a web view begins with.
inline const char* const kStartPageLoaded =
    "location.protocol === 'quillo:' && document.readyState === 'complete'";

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    app_ = std::make_unique<App>(*platform_);
    auto built = assemble(*app_);
    ASSERT_TRUE(built) << built.error().Text();
    platform_->set_setup([this]() -> Result<void> {
      auto s = main_window_settings(*app_);
      if (adjust_) adjust_(s);
      auto w = platform_->create_window(std::move(s));
      if (!w) return Fail(w.error());
      return Ok();
    });
  }

  // Changes the main window's settings before it is made.
  void adjust(std::function<void(platform::WindowSettings&)> f) { adjust_ = std::move(f); }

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

  Result<platform::Geometry> geometry(platform::Window& w) {
    return testing::on_main<Result<platform::Geometry>>(*platform_, [&] { return w.geometry(); });
  }

  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
  std::function<void(platform::WindowSettings&)> adjust_;
  std::mutex mu_;
  std::vector<platform::CommandCall> calls_;
};

}  // namespace quillo::shell
