// The shell's record of the agent process. One mutex guards it (see App); it
// is held only for short steps, never across a wait, and while one line is
// written to the agent's standard input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/process.h"

namespace quillo::shell {

struct AgentState {
  // One entry per start_agent, in call order.
  std::vector<platform::Clock::Monotonic> starts;
  // The server the agent last reported.
  std::optional<std::string> server;
  // The URL of the page the main window last started to load.
  std::optional<std::string> last_url;
  // The running agent: writes to its standard input, kills it. Dropping it
  // closes that standard input without killing the process.
  std::unique_ptr<platform::Child> child;
  // The agent's port on 127.0.0.1; 0 while it is not ready.
  std::uint16_t port = 0;
  // The application is ending; once set, never cleared.
  bool quitting = false;
};

}  // namespace quillo::shell
