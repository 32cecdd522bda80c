// The way into the local server: the guard every request passes (host,
// origin, session cookie), the one-time entry that sets the session cookie,
// the placeholder of a locked-out window with its "reenter" event, and the
// landing on "/".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/services/config.h"
#include "agent/services/route_handler.h"
#include "agent/services/shell_link.h"
#include "base/thread_annotations.h"
#include "http/answers.h"
#include "http/server.h"

namespace quillo::agent {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::string_view kSessionCookie = "quillo_desktop";
inline constexpr std::string_view kEnterPath = "/__desktop/enter";

// Plain answers of the guard and the router.
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kAppOnly = "This address is only for the Quillo app.";
using http::kNotFound;

// 2n lower-case hexadecimal digits from n secure random bytes. The program
// cannot go on without its generator, so a failure ends it.
std::string randomHex(std::size_t n);

// The entry secret and the session. Safe for any thread: one lock guards the
// secret and the time of the last "reenter" event.
class Entry : public RouteHandler {
 public:
  using Clock = std::function<SteadyClock::time_point()>;

  // `cfg` and `shell` outlive it; `now` is the clock of the re-entry
  // throttle. The session is new for every process.
  Entry(ConfigStore& cfg, ShellLink& shell, std::string firstSecret, Clock now);

  // The session cookie's value.
  const std::string& session() const { return session_; }
  // The current entry secret; empty once used.
  std::string secret();
  void setSecret(std::string secret);

  // The bound port; "127.0.0.1:<port>" is the only Host (and, after
  // "http://", the only Origin) the agent answers.
  void setPort(int port) { port_ = port; }
  std::string origin() const;

  // Lets the request through to `next` when it comes from the window;
  // answers it itself otherwise.
  void guard(http::ResponseWriter& w, http::Request& r, RouteHandler& next);

  // "/__desktop/enter": admits one window per secret.
  void serve(http::ResponseWriter& w, http::Request& r) override { handleEnter(w, r); }
  void handleEnter(http::ResponseWriter& w, http::Request& r);

 private:
  void lockedOut(http::ResponseWriter& w, http::Request& r);

  ConfigStore& cfg_;
  ShellLink& shell_;
  const Clock now_;
  const std::string session_;
  std::atomic<int> port_{0};

  Mutex mu_;
  std::string secret_ QUILLO_GUARDED_BY(mu_);
  // When "reenter" was last sent.
  std::optional<SteadyClock::time_point> reentered_ QUILLO_GUARDED_BY(mu_);
};

// What answers the paths no route covers: "/" goes home, anything else is 404.
class HomeRedirect : public RouteHandler {
 public:
  explicit HomeRedirect(ConfigStore& cfg) : cfg_(cfg) {}
  void serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  ConfigStore& cfg_;
};

}  // namespace quillo::agent
