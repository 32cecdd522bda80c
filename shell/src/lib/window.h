// The main window: its settings, its four hooks and the operations that bring
// it forward.
#pragma once

#include <string>

#include "platform/window.h"

namespace quillo::shell {

class App;

// The settings of the window "main" on the start page, with its hooks.
platform::WindowSettings main_window_settings(App& app);

// The start page's URL on the app's own origin.
std::string start_page_url();

bool allow_navigation(App& app, const std::string& url);
void route_new_window(App& app, const std::string& url);
void remember_page_url(App& app, const std::string& url, platform::PageLoad load);
bool log_download(App& app, const platform::DownloadEvent& event);

// Un-minimises, shows and focuses the main window; failures are ignored.
void show_main_window(App& app);
// Shows the main window on an agent path ("/app/ask", "/__desktop/#settings").
void show_app_path(App& app, const std::string& path);

}  // namespace quillo::shell
