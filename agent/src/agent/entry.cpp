#include "agent/entry.h"

#include <cstdlib>

#include "agent/desktop/desktop_api.h"

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/answers.h"
#include "http/paths.h"
#include "http/query.h"

namespace quillo::agent {

namespace {

constexpr auto kReenterEvery = std::chrono::seconds(3);

// What a locked-out window shows until the shell lets it back in.
constexpr std::string_view kPlaceholder =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Quillo</title>\n"
    "<style>html,body{margin:0}body{display:grid;place-items:center;height:100vh;"
    "font:15px system-ui,-apple-system,\"Segoe UI\",sans-serif;color:#5f6987}</style>\n"
    "</head><body><p>Quillo\u2026</p></body></html>\n";

// A refused request's connection is closed after the answer: whoever sent it
// is not our window, and every connection kept open for them holds a thread
// and a descriptor that the window may need.
void refuse(http::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Connection", "close");
  http::writePlain(w, 403, text);
}

bool safeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

std::string randomHex(std::size_t n) {
  auto hex = RandomHex(n);
  if (!hex) {
    log::Print("random: " + hex.error().Text());
    std::_Exit(1);
  }
  return *hex;
}

Entry::Entry(ConfigStore& cfg, ShellLink& shell, std::string firstSecret, Clock now)
    : cfg_(cfg),
      shell_(shell),
      now_(now ? std::move(now) : Clock([] { return SteadyClock::now(); })),
      session_(randomHex(32)),
      secret_(std::move(firstSecret)) {}

std::string Entry::secret() {
  MutexLock lock(mu_);
  return secret_;
}

void Entry::setSecret(std::string secret) {
  MutexLock lock(mu_);
  secret_ = std::move(secret);
}

std::string Entry::origin() const { return "127.0.0.1:" + std::to_string(port_.load()); }

void Entry::guard(http::ResponseWriter& w, http::Request& r, RouteHandler& next) {
  // Another Host is another site reaching us by DNS rebinding, or a client
  // that names us differently ("localhost"); either way not our window.
  std::string self = origin();
  if (r.host != self) return refuse(w, kForbidden);
  std::string from = r.headers.Get("Origin");
  if (!from.empty() && from != "null" && from != "http://" + self) {
    return refuse(w, kForbidden);
  }
  // A request that may change something comes from our own pages only. Its
  // Origin is "null" after a redirect from elsewhere (another port of this
  // computer is the same site) or from a sandboxed frame.
  if (!safeMethod(r.method)) {
    const std::string site = r.headers.Get("Sec-Fetch-Site");
    if (from == "null" || site == "cross-site" || site == "same-site") {
      return refuse(w, kForbidden);
    }
  }
  if (r.path == kEnterPath) return next.serve(w, r);
  auto cookie = http::cookieGet(r.headers, kSessionCookie);
  if (!cookie || !ConstantTimeEqual(*cookie, session_)) return lockedOut(w, r);
  r.Trust();  // the window's own connection: the last to close when room is short
  next.serve(w, r);
}

namespace {

// A path under the desktop API names an action, never a page: a window is
// never sent there, whoever asks.
bool desktopAPIPath(std::string_view path) {
  std::string clean = http::cleanPath(path);
  return clean + "/" == kDesktopAPIPrefix || HasPrefix(clean, kDesktopAPIPrefix);
}

}  // namespace

void Entry::lockedOut(http::ResponseWriter& w, http::Request& r) {
  std::string site = r.headers.Get("Sec-Fetch-Site");
  bool navigation = r.method == "GET" && !desktopAPIPath(r.path) &&
                    r.headers.Get("Accept").find("text/html") != std::string::npos &&
                    r.headers.Get("Sec-Fetch-Mode") != "cors" &&
                    (site.empty() || site == "none" || site == "same-origin");
  if (!navigation) return refuse(w, kAppOnly);

  bool send = false;
  {
    MutexLock lock(mu_);
    auto t = now_();
    if (!reentered_ || t - *reentered_ > kReenterEvery) {
      reentered_ = t;
      send = true;
    }
  }
  std::string uri = !r.target.empty() && r.target.front() == '/'
                        ? r.target
                        : r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  std::string to =
      HasPrefix(uri, "/app/") || HasPrefix(uri, "/__desktop/") ? uri : homeFor(cfg_.get());
  if (send) shell_.toShell(JsonMap{{"type", "reenter"}, {"to", to}});

  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Connection", "close");  // as refuse's
  w.WriteHeader(403);
  (void)w.Write(kPlaceholder);
}

void Entry::handleEnter(http::ResponseWriter& w, http::Request& r) {
  std::string k = http::queryGet(r.rawQuery, "k").value_or("");
  bool admitted = false;
  {
    // Compared and cleared in one step: one secret, one entry, however many race.
    MutexLock lock(mu_);
    admitted = !secret_.empty() && k.size() == secret_.size() && ConstantTimeEqual(k, secret_);
    if (admitted) secret_.clear();
  }
  if (!admitted) return refuse(w, kAppOnly);

  w.Header().Add("Set-Cookie",
                 std::string(kSessionCookie) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Lax");
  Config c = cfg_.get();
  std::string homePath = homeFor(c);
  std::string to = http::queryGet(r.rawQuery, "to").value_or("");
  if (to.empty() || to.front() != '/' || HasPrefix(to, "//") || HasPrefix(to, kEnterPath)) {
    to = homePath;
  }
  if (!c.Connected && HasPrefix(to, "/app")) to = homePath;
  http::redirect(w, r, to, 302);
}

void HomeRedirect::serve(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/") return http::redirect(w, r, homeFor(cfg_.get()), 302);
  http::writePlain(w, 404, kNotFound);
}

}  // namespace quillo::agent
