// Update checks, installs and the notice after an update.
#pragma once

#include <string>
#include <vector>

namespace quillo::shell {

class App;

// Shows the post-update notice when one is due and starts the periodic check.
void announce_installed_update(App& app);
// Acts on "--install-update" / "--check-updates" among `args`; true when it
// started the update task.
bool handle_update_flags(App& app, const std::vector<std::string>& args);
// The tray's "Check for updates": runs one check. A task body (the menu spawns it).
void menu_update_check_task(App& app);

// Sends the current update snapshot to the agent (an "update" line).
void push_update_state(App& app);
// Runs one update check to its end.
void check_for_updates(App& app);
// Downloads and installs the pending update, if any.
void install_update(App& app);

}  // namespace quillo::shell
