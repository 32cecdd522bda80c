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

}  // namespace quillo::shell
