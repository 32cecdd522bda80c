/*
 * Describes the main window and answers the events it raises. The hooks capture the App by
 * reference, so it must outlive the window. The page-load hook feeds the record that last_page_url
 * reads, and the show functions look the window up at each call instead of keeping it.
 */
#include "lib/window.h"

#include "agent/agent.h"
#include "lib/app.h"

namespace quillo::shell {

std::string start_page_url() { return platform::app_url("/index.html"); }

platform::WindowSettings main_window_settings(App& app) {
  platform::WindowSettings s;
  s.label = std::string(kMainWindow);
  s.url = start_page_url();
  s.title = "Quillo";
  s.inner_size = {1280, 820};
  s.min_inner_size = platform::Size{900, 600};
  s.center = true;
  s.background = {246, 247, 252, 255};
  s.native_file_drop = false;
  s.hooks.on_navigation = [&app](const std::string& url) { return allow_navigation(app, url); };
  s.hooks.on_new_window = [&app](const std::string& url) { route_new_window(app, url); };
  s.hooks.on_page_load = [&app](platform::Window&, const std::string& url,
                                platform::PageLoad load) { remember_page_url(app, url, load); };
  s.hooks.on_download = [&app](platform::Window&, const platform::DownloadEvent& e) {
    return log_download(app, e);
  };
  return s;
}

// Still to come: the agent's origin and links opened outside. Until then the
// window keeps to the app's own pages.
bool allow_navigation(App&, const std::string& url) {
  // The prefixes are compared case-sensitively, so the scheme is expected in lower case.
  return url.starts_with("data:") || url.starts_with("blob:") || url.starts_with("about:") ||
         platform::is_app_origin(url);
}

void route_new_window(App&, const std::string&) {}

void remember_page_url(App& app, const std::string& url, platform::PageLoad load) {
  // Recording at the start of a load means the record names the new page even if it never finishes
  // loading.
  if (load == platform::PageLoad::Started) set_last_page_url(app, url);
}

bool log_download(App&, const platform::DownloadEvent&) { return true; }

void show_main_window(App& app) {
  auto w = app.main_window();
  // Without a main window there is nothing to do. Otherwise each step is tried even if the one
  // before it failed.
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

void show_app_path(App& app, const std::string&) { show_main_window(app); }

}  // namespace quillo::shell
