// Start-up and the run loop of quillo-desktop.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace quillo::shell {

class App;

// The program's one start-up operation: assembles the application on
// `platform`, runs its event loop, and ends the process with its status.
[[noreturn]] void run(platform::Platform& platform);

// Steps 1 to 6 of start-up: the facilities in their order, the records, the
// hooks, the context (on a thread of its own), the build. HandedOver: another
// instance runs and has this start's arguments.
Result<platform::Built> assemble(App& app);

// The setup step: main window, tray, shortcut, agent, update machinery, switches.
Result<void> setup_app(App& app);
// Closing the main window hides it unless the application is quitting.
void hide_main_on_close(App& app, platform::Window& window, platform::WindowEvent& event);
// Routes the one command page scripts may call, retry_agent.
std::optional<Result<std::string>> dispatch_command(App& app, const platform::CommandCall& call);
void on_run_event(App& app, platform::RunEvent event);

// The global shortcut and a second start of the program.
void on_ask_shortcut(App& app, const std::string& accelerator, platform::ShortcutState state);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace quillo::shell
