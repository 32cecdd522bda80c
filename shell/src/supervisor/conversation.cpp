// The conversation with the running agent: the shell's lines, the agent's
// events, and the hand-over of the main window through the one-time entry.
#include "supervisor/supervisor.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <utility>

#include "core/app.h"
#include "shellproto/messages.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

constexpr std::string_view kDefaultLanding = "/app/";
// How long the re-entry waits after the new secret was sent, so the agent has
// read it before the window asks for the entry.
constexpr std::chrono::milliseconds kReenterDelay{150};
// The most re-entries waiting; an older one goes first (the agent keeps only
// the newest secret anyway).
constexpr std::size_t kMaxReentries = 4;

// The one worker of the waiting re-entries: each in turn waits, then enters,
// unless Try again has replaced the run of the agent that asked for it.
void reenter_task(App& app) {
  for (;;) {
    Reentry next;
    {
      auto state = lock_agent_state(app);
      if (state->reentries.empty()) {
        state->reentering = false;
        return;
      }
      next = std::move(state->reentries.front());
      state->reentries.pop_front();
    }
    if (!app.platform().clock().sleep_for(kReenterDelay)) {
      auto state = lock_agent_state(app);
      state->reentries.clear();
      state->reentering = false;
      return;
    }
    if (lock_agent_state(app)->run != next.run) continue;
    app.info(kAgentTarget, "window let back in");
    enter_agent_at(app, next.port, next.secret, next.to);
  }
}

// Runs `hook` of the layers above as a task of its own.
void spawn_hook(App& app, const std::function<void()>& hook) {
  if (hook) app.platform().tasks().spawn(hook);
}

}  // namespace

void send_to_agent(App& app, const JsonMap& message) {
  std::string line = shellproto::shellLine(message);
  auto state = lock_agent_state(app);
  if (!state->child) return;
  // Only queued: the child's writer writes it, without this lock.
  if (auto written = state->child->write(line); !written)
    app.warn(kAgentTarget, "couldn't talk to the agent: {}", written.error().Text());
}

void handle_agent_event(App& app, std::string_view text) {
  auto event = shellproto::decodeAgentEvent(text);
  if (!event) return;
  if (event->Type == shellproto::kEventServer) {
    lock_agent_state(app)->server = event->Server;
  } else if (event->Type == shellproto::kEventReenter) {
    std::string to = event->To.value_or(std::string(kDefaultLanding));
    std::string secret = random_hex_token(32);
    send_to_agent(app, shellproto::secretMessage(secret));
    bool start_worker = false;
    {
      auto state = lock_agent_state(app);
      state->reentries.push_back({state->run, state->port, std::move(secret), std::move(to)});
      if (state->reentries.size() > kMaxReentries) state->reentries.pop_front();
      start_worker = !std::exchange(state->reentering, true);
    }
    if (start_worker) app.platform().tasks().spawn([&app] { reenter_task(app); });
  } else if (event->Type == shellproto::kEventUpdateCheck) {
    spawn_hook(app, app.agent_hooks().update_check);
  } else if (event->Type == shellproto::kEventUpdateInstall) {
    spawn_hook(app, app.agent_hooks().update_install);
  }
}

std::optional<std::string> agent_server(App& app) { return lock_agent_state(app)->server; }

void enter_agent_at(App& app, std::uint16_t port, std::string_view secret, std::string_view to) {
  auto window = app.main_window();
  if (!window) return;
  std::string url = fmt::format("http://127.0.0.1:{}/__desktop/enter?k={}&to={}", port, secret,
                                percent_encode(to));
  if (!boost::urls::parse_absolute_uri(url)) return;
  (void)window->navigate(url);
}

std::string landing_path(const std::optional<std::string>& last_url) {
  if (!last_url) return std::string(kDefaultLanding);
  auto url = boost::urls::parse_uri(*last_url);
  if (!url || url->encoded_host() != "127.0.0.1") return std::string(kDefaultLanding);
  std::string path(url->encoded_path());
  if (path.empty()) path = "/";
  if (path.starts_with("/__desktop/enter")) return std::string(kDefaultLanding);
  return path;
}

void enter_agent(App& app, std::uint16_t port, std::string_view secret) {
  enter_agent_at(app, port, secret, landing_path(last_page_url(app)));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

}  // namespace quillo::shell
