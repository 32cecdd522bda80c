#include "updates/updates.h"

#include "lib/app.h"

namespace quillo::shell {

// Still to come: the marker file, the notice and the periodic check.
void announce_installed_update(App&) {}

// Still to come: the update task.
bool handle_update_flags(App&, const std::vector<std::string>&) { return false; }

// Still to come: the snapshot, the check and the installation.
void push_update_state(App&) {}
void check_for_updates(App&) {}
void install_update(App&) {}
// Still to come: one update check.
void menu_update_check_task(App&) {}

}  // namespace quillo::shell
