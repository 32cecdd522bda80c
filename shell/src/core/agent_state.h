// The shell's record of the agent process. One mutex guards it (see App); it
// is held only for short steps, never across a wait (a line for the agent is
// only queued under it: the child's writer writes it).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/process.h"

namespace quillo::shell {

// A re-entry of the main window waiting for its turn: the run whose agent
// asked for it, that agent's port, the secret sent for it, the landing path.
struct Reentry {
  std::uint64_t run = 0;
  std::uint16_t port = 0;
  std::string secret;
  std::string to;
};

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
  // The current supervision run: each start_agent begins the next one. A run
  // that is no longer current (Try again replaced it) touches nothing above
  // and restarts nothing.
  std::uint64_t run = 0;
  // The current run's "--gen-key" program while it runs, so that Try again
  // and the exit can kill it.
  std::unique_ptr<platform::Child> key_run;
  // The re-entries not yet made, oldest first, and whether their one worker
  // task runs.
  std::deque<Reentry> reentries;
  bool reentering = false;
};

}  // namespace quillo::shell
