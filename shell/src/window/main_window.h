// The main window: its settings, its four hooks, the navigation policy and the
// operations that bring it forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace quillo::shell {

class App;

// The settings of the window "main" on the start page, with its hooks.
platform::WindowSettings main_window_settings(App& app);

// The start page's URL on the app's own origin.
std::string start_page_url();

// True when `url` is http on 127.0.0.1 with an explicit port equal to the
// agent's port, while the agent is ready (port not 0).
bool is_agent_url(App& app, const std::string& url);
// Hands http, https, mailto and tel links to the system's default handler;
// other schemes are dropped silently, and so is every link beyond
// kOutsideOpensPerSecond within one second. A failure is one Warn record.
void open_outside(App& app, const std::string& url);
inline constexpr std::size_t kOutsideOpensPerSecond = 3;

// The main window's policy. The shell's own loads always go on. Pages may
// load agent URLs in any frame, and data:, blob: and about: only in a
// sub-frame; they never reach the app's own pages. Anything else is refused,
// and a navigation that may be the top frame's goes to open_outside.
bool allow_navigation(App& app, const platform::Navigation& navigation);
// A navigation that a page of the top frame starts.
bool allow_navigation(App& app, const std::string& url);
// The web view never opens a second window: an agent URL loads in "main",
// anything else goes to open_outside.
void route_new_window(App& app, const std::string& url);
void remember_page_url(App& app, const std::string& url, platform::PageLoad load);
// The URL of the page the main window last started to load.
std::optional<std::string> last_page_url(App& app);
void set_last_page_url(App& app, std::string url);
bool log_download(App& app, const platform::DownloadEvent& event);

// Un-minimises, shows and focuses the main window; failures are ignored.
void show_main_window(App& app);
// Shows the main window on an agent path ("/app/ask", "/__desktop/#settings"):
// a move without a reload when the web application shows and the path is
// under /app/, else a full load; nothing is loaded while the agent is not ready.
void show_app_path(App& app, const std::string& path);

// The script that moves the web application to `path` without a reload; the
// path is written as a JSON string, which a script reads as the same text.
std::string in_app_move_script(std::string_view path);

}  // namespace quillo::shell
