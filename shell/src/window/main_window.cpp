#include "window/main_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>

#include "base/json.h"
#include "core/app.h"
#include "platform/url_scheme.h"

namespace quillo::shell {
namespace {

// The parts of a URL the policy looks at. The web view hands over URLs it has
// already parsed (scheme and host in lower case); the scheme is lower-cased
// here as well so that a hand-written one compares the same.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // only when the URL spells one out
  std::string path;                   // still percent-encoded
};

// A URL that does not parse as a whole still has its scheme, which is all
// the rules for data:, about: and links outside look at.
std::optional<UrlParts> parse_url(std::string_view url) {
  UrlParts p;
  p.scheme = platform::url_scheme(url);
  if (p.scheme.empty()) return std::nullopt;
  auto u = boost::urls::parse_uri(url);
  if (!u) return p;
  p.host = u->encoded_host();
  if (u->has_port() && !u->port().empty()) {
    // port_number() is 0 for a port that does not fit 16 bits; the agent never has port 0.
    p.port = u->port_number();
  }
  p.path = u->encoded_path();
  return p;
}

std::uint16_t agent_port(App& app) { return app.agent_state().lock()->port; }

bool is_agent_url_at(std::uint16_t port, const std::optional<UrlParts>& u) {
  return port != 0 && u && u->scheme == "http" && u->host == "127.0.0.1" && u->port &&
         *u->port == port;
}

}  // namespace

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
  s.hooks.on_navigation = [&app](const platform::Navigation& n) {
    return allow_navigation(app, n);
  };
  s.hooks.on_new_window = [&app](const std::string& url) { route_new_window(app, url); };
  s.hooks.on_page_load = [&app](platform::Window&, const std::string& url,
                                platform::PageLoad load) { remember_page_url(app, url, load); };
  s.hooks.on_download = [&app](platform::Window&, const platform::DownloadEvent& e) {
    return log_download(app, e);
  };
  return s;
}

bool is_agent_url(App& app, const std::string& url) {
  return is_agent_url_at(agent_port(app), parse_url(url));
}

void open_outside(App& app, const std::string& url) {
  auto u = parse_url(url);
  if (!u) return;
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "mailto" && u->scheme != "tel")
    return;
  // A page that navigates in a loop must not flood the desktop with browsers.
  auto now = app.platform().clock().now();
  auto& opens = app.outside_opens();
  while (!opens.empty() && now - opens.front() >= std::chrono::seconds(1)) opens.pop_front();
  if (opens.size() >= kOutsideOpensPerSecond) return;
  opens.push_back(now);
  if (auto r = app.platform().opener().open_url(url); !r)
    app.warn(kLibTarget, "couldn't open a link outside: {}", r.error().Text());
}

bool allow_navigation(App& app, const platform::Navigation& navigation) {
  using Frame = platform::Navigation::Frame;
  // The shell loads only its start page and agent paths: whatever a page did,
  // the tray, the shortcut and the agent's hand-over bring the window back.
  if (navigation.by_shell) return true;
  const std::string& url = navigation.url;
  auto u = parse_url(url);
  if (u) {
    // Frames of the agent's pages may hold local content; the window itself
    // never shows a page that is not the agent's.
    if (u->scheme == "data" || u->scheme == "blob" || u->scheme == "about")
      return navigation.frame != Frame::Top;
    // Only the shell puts the window on its own pages (and the error text
    // there is the shell's).
    if (u->scheme == platform::kAppScheme) return false;
    if (is_agent_url(app, url)) return true;
  }
  // A frame's navigation is refused without a word; only the window's own
  // goes to the system.
  if (navigation.frame != Frame::Sub) open_outside(app, url);
  return false;
}

bool allow_navigation(App& app, const std::string& url) {
  return allow_navigation(app, platform::Navigation{url, platform::Navigation::Frame::Top, false});
}

void route_new_window(App& app, const std::string& url) {
  if (is_agent_url(app, url)) {
    if (auto w = app.main_window()) (void)w->navigate(url);
    return;
  }
  open_outside(app, url);
}

void remember_page_url(App& app, const std::string& url, platform::PageLoad load) {
  if (load == platform::PageLoad::Started) set_last_page_url(app, url);
}

std::optional<std::string> last_page_url(App& app) { return app.agent_state().lock()->last_url; }

void set_last_page_url(App& app, std::string url) {
  app.agent_state().lock()->last_url = std::move(url);
}

bool log_download(App& app, const platform::DownloadEvent& event) {
  // The longest media type of a data: URL that a log line shows.
  constexpr std::size_t kMaxMediaType = 100;
  if (event.kind == platform::DownloadEvent::Kind::Finished &&
      app.platform().logger().enabled(platform::Level::Info)) {
    auto u = parse_url(event.url);
    std::string path = u ? u->path : std::string();
    // A data: URL's path is its payload: only the media type before it is told.
    if (u && u->scheme == "data") path = path.substr(0, std::min(path.find(','), kMaxMediaType));
    app.info(kLibTarget, "download {} ({})", event.succeeded ? "saved" : "failed", path);
  }
  return true;
}

void show_main_window(App& app) {
  auto w = app.main_window();
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

void show_app_path(App& app, const std::string& path) {
  show_main_window(app);
  std::uint16_t port = agent_port(app);
  auto w = app.main_window();
  if (!w || port == 0) return;
  auto last = last_page_url(app);
  std::optional<UrlParts> page = last ? parse_url(*last) : std::nullopt;
  if (is_agent_url_at(port, page) && page->path.starts_with("/app/") && path.starts_with("/app/")) {
    (void)w->eval(in_app_move_script(path));
    return;
  }
  std::string target = fmt::format("http://127.0.0.1:{}{}", port, path);
  if (!boost::urls::parse_uri(target)) return;
  (void)w->navigate(target);
}

std::string in_app_move_script(std::string_view path) {
  return fmt::format(
      "history.pushState(null, '', {}); dispatchEvent(new PopStateEvent('popstate'));",
      EncodeJSON(Json(std::string(path))));
}

}  // namespace quillo::shell
