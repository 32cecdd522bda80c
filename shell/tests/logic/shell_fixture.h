// The shell assembled on the fake platform and run up to Ready, for the logic
// tests of the window, the tray and the shortcut.
#pragma once

#include <gtest/gtest.h>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "startup/startup.h"

namespace quillo::shell {

class ShellFixture : public ::testing::Test {
 protected:
  // Assembles and runs the shell up to Ready; `window` is then the main window.
  void start() {
    auto built = assemble(app);
    ASSERT_TRUE(built) << built.error().Text();
    auto status = fake.run([this](platform::RunEvent e) { on_run_event(app, e); });
    ASSERT_TRUE(status) << status.error().Text();
    window = fake.fake_window("main");
    ASSERT_TRUE(window);
  }
  void set_port(std::uint16_t port) { app.agent_state().lock()->port = port; }
  std::vector<platform::fake::LogRecord> records(platform::Level level) {
    std::vector<platform::fake::LogRecord> out;
    for (auto& r : fake.log.records())
      if (r.level == level) out.push_back(r);
    return out;
  }

  platform::fake::FakePlatform fake;
  App app{fake};
  std::shared_ptr<platform::fake::FakeWindow> window;
};

}  // namespace quillo::shell
