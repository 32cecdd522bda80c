// The shell's self-update: the snapshot it reports to the agent, the checks
// (periodic, on demand, from the command line), the installation, and the
// notice after an update. Every operation takes the application handle; checks
// and installations block, so they run as tasks (platform tasks()).
//
// Only one check or installation runs at a time: `busy` in UpdateState, set
// and tested under its lock, makes every other caller return at once. The lock
// is never held across the network, a wait, or a line to the agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/update_state.h"
#include "platform/event_loop.h"

namespace quillo::shell {

class App;

// The snapshot of `state` for the agent's pages; `current` is the shell's own
// version. Absent values are left out.
nlohmann::json update_snapshot(const UpdateState& state, std::string_view current);
// Sends the current snapshot to the agent ({"type":"update","update":...});
// dropped when no agent runs.
void push_update_state(App& app);
// "installing", then a push; nothing else changes.
void set_update_installing(App& app);
// "error" with the error's text, then a push; `pending` stays for another try.
void set_update_error(App& app, const Error& error);

// `now` as YYYY-MM-DDTHH:MM:SSZ in UTC, whole seconds; before 1970 counts as 1970.
std::string utc_now_text(platform::Clock::Wall now);

// "<application data folder>/updated-to", or none without that folder.
std::optional<std::filesystem::path> updated_marker_path(App& app);
// The start-up step: the notice when the marker names the running version
// (the marker is removed once read), then the periodic check as a task.
void announce_installed_update(App& app);

// One check to its end; returns at once while another check or an
// installation runs.
void check_for_updates(App& app);
// 20 s after start, then every 60 s: a check when none ran yet, the wall clock
// went back, or the last one began 6 hours ago or more, and the agent is ready.
// Returns only when the application stops.
void run_update_loop(App& app);
// "--install-update" (check, then install) or "--check-updates" among `args`:
// starts check_then_install as a task and gives true; false otherwise.
bool handle_update_flags(App& app, const std::vector<std::string>& args);
// Waits up to 60 s for the agent to be ready, checks, and installs a found
// update when `install` is set.
void check_then_install(App& app, bool install);
// The tray's "check for updates".
void menu_update_check_task(App& app);
// Downloads, verifies and installs the pending update, then restarts the
// shell; on failure the state is "error" and the update stays pending. Does
// nothing while busy or with nothing pending.
void install_update(App& app);
// The updater's before-exit hook: stops the agent.
void stop_agent_before_update(App& app);

// Gives the supervisor its AgentHooks: the snapshot after each ready line, a
// check and an installation on the agent's events. Start-up, before the agent.
void connect_updates(App& app);

}  // namespace quillo::shell
