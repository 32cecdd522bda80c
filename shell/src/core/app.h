// The application handle: what every part of the shell reaches through. It
// holds the platform, the context (once built) and the two shared records,
// AgentState and UpdateState, each behind its own mutex. The two locks are
// never held at the same time.
#pragma once

#include <fmt/format.h>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "core/agent_state.h"
#include "core/app_context.h"
#include "core/guarded.h"
#include "core/update_state.h"
#include "platform/platform.h"

namespace quillo::shell {

// Log targets, one per module.
inline constexpr std::string_view kLibTarget = "quillo_desktop_lib";
inline constexpr std::string_view kAgentTarget = "quillo_desktop_lib::agent";
inline constexpr std::string_view kUpdatesTarget = "quillo_desktop_lib::updates";
inline constexpr std::string_view kNotifyTarget = "quillo_desktop_lib::notify";

// The main window's label.
inline constexpr std::string_view kMainWindow = "main";

// What the agent's supervisor hands up to the layers above it: start-up
// connects them (connect_updates) before the agent starts, and they are only
// read afterwards. An empty one does nothing.
struct AgentHooks {
  // A ready line was acted on: the new agent gets the update snapshot.
  std::function<void()> ready;
  // The agent's "update_check" and "update_install" events, each run as a task.
  std::function<void()> update_check;
  std::function<void()> update_install;
};

class App {
 public:
  explicit App(platform::Platform& platform) : platform_(platform) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Platform& platform() { return platform_; }
  // Only after start-up has made it (every hook and task runs after that).
  const Context& context() const { return *context_; }
  void set_context(Context context) { context_ = std::move(context); }

  Guarded<AgentState>& agent_state() { return agent_; }
  Guarded<UpdateState>& update_state() { return updates_; }
  AgentHooks& agent_hooks() { return agent_hooks_; }
  // When the latest links were handed to the system (main thread only).
  std::deque<platform::Clock::Monotonic>& outside_opens() { return outside_opens_; }

  // The main window, or nullptr when it does not exist.
  std::shared_ptr<platform::Window> main_window() {
    return platform_.window(std::string(kMainWindow));
  }

  template <typename... Args>
  void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    write(platform::Level::Info, target, fmt::format(fmt, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    write(platform::Level::Warn, target, fmt::format(fmt, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    write(platform::Level::Error, target, fmt::format(fmt, std::forward<Args>(args)...));
  }
  // One record, one line: control characters in the message are escaped.
  void write(platform::Level level, std::string_view target, std::string_view message) {
    platform_.logger().write(level, target, platform::escape_log_text(message));
  }

 private:
  platform::Platform& platform_;
  std::optional<Context> context_;
  Guarded<AgentState> agent_;
  Guarded<UpdateState> updates_;
  AgentHooks agent_hooks_;
  std::deque<platform::Clock::Monotonic> outside_opens_;
};

}  // namespace quillo::shell
