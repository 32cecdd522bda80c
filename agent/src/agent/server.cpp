/*
 * Implements the agent's local HTTP front, from binding a loopback port to answering requests. The
 * handler sends every request through guard, which checks host, origin and session cookie before
 * route picks a handler by path. The entry path skips the cookie, because its handler is what sets
 * it in exchange for a one-time secret. A page load without the cookie gets a placeholder, and the
 * shell may be told to let the window in again. `mu` covers both the secret and the time of that
 * last message.
 */
#include "agent/server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace quillo::agent {

namespace {

// Least time between two "reenter" messages, however many locked-out page loads arrive.
constexpr auto kReenterEvery = std::chrono::seconds(3);

// What a locked-out window shows until the shell lets it back in.
constexpr std::string_view kPlaceholder =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Quillo</title>\n"
    "<style>html,body{margin:0}body{display:grid;place-items:center;height:100vh;"
    "font:15px system-ui,-apple-system,\"Segoe UI\",sans-serif;color:#5f6987}</style>\n"
    "</head><body><p>Quillo\u2026</p></body></html>\n";

// `c` must be unsigned: its two halves index the digit table, so 0x5C gives "%5C", while a
// negative char would index outside it.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Setting bit 0x20 folds "A" to "Z" onto "a" to "z", so one range test covers both cases.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\';
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The Location of a redirect to a local path. Besides the bytes outside
// ASCII, control bytes and "\" are encoded too: browsers drop tabs and line
// feeds from URLs and read "/\" as "//", either of which would turn a local
// path into another site's address.
std::string locationOf(std::string_view url) {
  // The query is split off first, so that dots and slashes in it are not cleaned: "/a//b/?x=../y"
  // becomes "/a/b/?x=../y".
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q);
    url = url.substr(0, q);
  }
  // Cleaning puts everything under a single leading "/", so "//host/x" becomes "/host/x" and stays
  // on this server.
  std::string path = url.empty() ? "/" : cleanSlashPath(url);
  if (!url.empty() && url.back() == '/' && path.back() != '/') path += '/';
  path += query;
  std::string out;
  // "%" is left alone, so what escapePath has already encoded is not encoded twice.
  for (unsigned char c : path) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '\\') {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Servers whose requests outlived the stop's grace. They stay reachable (and
// so are neither destroyed, which would wait for those requests, nor seen as
// leaked) until the process ends and cuts the requests.
std::mutex abandonedMu;
// A raw pointer, so that no static destructor destroys the servers at exit; the vector is made on
// first use, under abandonedMu.
std::vector<std::unique_ptr<http::Server>>* abandoned = nullptr;
std::atomic<bool> outlived{false};

struct Route {
  std::string_view pattern;  // a final "/" matches the subtree; otherwise exactly
  void (Agent::*handle)(http::ResponseWriter&, http::Request&);
};

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(EncodeJSON(v) + "\n");
}

void writeJSON(http::ResponseWriter& w, int status, const JsonMap& v) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(EncodeJSON(v) + "\n");
}

void writePlain(http::ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for another body would not fit this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void redirect(http::ResponseWriter& w, const http::Request& r, std::string_view url, int status) {
  std::string loc = locationOf(url);
  // Read before the type is set below: a caller that chose its own Content-Type gets no body from
  // here, and a HEAD request gets the type alone.
  bool hadType = w.Header().Has("Content-Type");
  w.Header().Set("Location", loc);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(loc) + "\">" + std::string(http::StatusText(status)) +
                  "</a>.\n\n");
  }
}

// Failed randomness has no fallback: the process ends at once, without running destructors, so
// callers have no error to handle.
std::string randomHex(std::size_t n) {
  auto hex = RandomHex(n);
  if (!hex) {
    log::Print("random: " + hex.error().Text());
    std::_Exit(1);
  }
  return *hex;
}

// Resolves the path on a stack of segments: "/a/./b//../c" pushes a and b, pops b at "..", pushes
// c and gives "/a/c". A ".." at the root is dropped, and empty input gives "/". A final "/" is
// lost here; cleanPath and locationOf put it back.
std::string cleanSlashPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = cleanSlashPath(p);
  // The final "/" must survive, as route tells a subtree from its bare name by it.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

// Turns a decoded path back into URL form: "/a b?" becomes "/a%20b%3F". With "?" encoded, the
// first one locationOf finds is that of the query appended afterwards.
std::string escapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    bool keep =
        (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Returns the first cookie of that name with a valid value; a bad one is passed over and the
// search goes on. A name without "=" counts as present with an empty value, which differs from
// nullopt.
std::optional<std::string> cookieGet(const http::Headers& h, std::string_view name) {
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part = rest.substr(0, rest.find(';'));
      // The last pair has no ";" after it, so part.size() + 1 would run one past the end.
      rest.remove_prefix(std::min(rest.size(), part.size() + 1));
      part = TrimSpace(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view n = TrimSpace(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (n.empty() || n != name) continue;
      bool token = true;
      for (unsigned char c : n) token = token && isTokenChar(c);
      if (!token) continue;
      // A lone quote is not stripped and then fails the byte check.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (unsigned char c : v) ok = ok && validCookieValueByte(c);
      if (ok) return std::string(v);
    }
  }
  return std::nullopt;
}

Result<void> serveHTTP(const Context& stop, http::Listener& listener, http::Handler handler,
                       ServeOptions opts) {
  // Shared with the handler, since a request that outlives the grace still decrements it after
  // this function has returned.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto counted = [h = std::move(handler), running](http::ResponseWriter& w, http::Request& r) {
    running->fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{*running};
    h(w, r);
  };
  http::ServerOptions so;
  so.headerTimeout = opts.headerTimeout;
  auto server = std::make_unique<http::Server>(std::move(counted), so);

  // Ends with the stop, or when serving fails by itself.
  Context watch = stop.WithCancel();
  std::thread watcher([&] {
    watch.Wait();
    server->Shutdown(SteadyClock::now() + opts.stopGrace);
  });
  auto served = server->Serve(listener, stop);
  // Needed when Serve returns by itself: the watcher would otherwise keep waiting and the join
  // would hang. The join also ends the watcher's use of `server` before it is moved or destroyed.
  watch.Cancel();
  watcher.join();

  if (running->load() > 0) {
    outlived = true;
    std::lock_guard lock(abandonedMu);
    if (abandoned == nullptr) abandoned = new std::vector<std::unique_ptr<http::Server>>();
    abandoned->push_back(std::move(server));
  }
  return served;
}

bool requestsOutlivedStop() { return outlived.load(); }

Result<http::Listener> Agent::Listen(std::int64_t flagPort) {
  std::int64_t want = flagPort != 0 ? flagPort : cfg->get().Port;
  std::optional<http::Listener> l;
  // Checked before the cast to 16 bits, where 70000 would wrap to 4464. A number out of range ends
  // up on a free port, as a taken one does.
  if (want > 0 && want <= 65535) {
    // A saved port that is taken is no failure: any free port will do.
    if (auto r = http::Listener::Listen("127.0.0.1", static_cast<std::uint16_t>(want)); r) {
      l.emplace(std::move(*r));
    }
  }
  if (!l) {
    auto r = http::Listener::Listen("127.0.0.1", 0);
    if (!r) return Fail(r.error());
    l.emplace(std::move(*r));
  }
  port = l->Port();
  // The same port next time keeps the origin, and with it the window's
  // cookies and storage. A port given with --port is never saved.
  if (flagPort == 0 && port != cfg->get().Port) {
    (void)cfg->update([&](Config& c) { c.Port = port; });
  }
  return std::move(*l);
}

Result<void> Agent::Serve(const Context& stop, http::Listener& listener) {
  // The prober re-tries the server while it is down; it ends with serving.
  Context probing = stop.WithCancel();
  std::thread prober([this, probing] {
    IntervalTicker ticks(kProbeTick);
    probe(
        probing, *net, ticks, [this] { return Server(); },
        [this](const Context& ctx, const std::string& server) {
          return ping(ctx, *client, server, userAgent(opts.Version));
        });
  });
  auto served = serveHTTP(stop, listener, Handler());
  // The prober works through `this`, so it is stopped and joined before returning.
  probing.Cancel();
  prober.join();
  return served;
}

// Holds a bare `this`: the agent must outlive every request, including those still running after
// the grace.
http::Handler Agent::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { guard(w, r); };
}

void Agent::guard(http::ResponseWriter& w, http::Request& r) {
  // Another Host is another site reaching us by DNS rebinding, or a client
  // that names us differently ("localhost"); either way not our window.
  std::string self = origin();
  if (r.host != self) return writePlain(w, 403, kForbidden);
  std::string from = r.headers.Get("Origin");
  if (!from.empty() && from != "null" && from != "http://" + self) {
    return writePlain(w, 403, kForbidden);
  }
  // Compared before the path is cleaned, so only this exact spelling gets by without a cookie.
  if (r.path == kEnterPath) return route(w, r);
  auto cookie = cookieGet(r.headers, kSessionCookie);
  if (!cookie || !ConstantTimeEqual(*cookie, session)) return lockedOut(w, r);
  r.Trust();  // the window's own connection: the last to close when room is short
  route(w, r);
}

void Agent::route(http::ResponseWriter& w, http::Request& r) {
  // Longest pattern first wins; the unbuilt subtrees answer 404 until their
  // handlers exist, and keep their redirects meanwhile.
  static const Route routes[] = {
      {kEnterPath, &Agent::handleEnter}, {"/__desktop/api/", &Agent::notFound},
      {"/__desktop/", &Agent::notFound}, {"/api/", &Agent::handleAPI},
      {"/app/", &Agent::notFound},
  };
  auto registered = [&](std::string_view p) {
    if (p == "/") return true;
    for (const auto& rt : routes) {
      if (rt.pattern == p) return true;
    }
    return false;
  };
  std::string query = r.rawQuery.empty() ? std::string() : "?" + r.rawQuery;

  std::string path = cleanPath(r.path);
  // "/api?x=1" goes to "/api/?x=1", since the table holds only the subtree form.
  if (path.back() != '/' && registered(path + "/") && !registered(path)) {
    return redirect(w, r, escapePath(path + "/") + query, 301);
  }
  if (path != r.path) return redirect(w, r, escapePath(path) + query, 301);

  const Route* best = nullptr;
  for (const auto& rt : routes) {
    bool subtree = rt.pattern.back() == '/';
    bool match = subtree ? HasPrefix(path, rt.pattern) : path == rt.pattern;
    // Lengths decide, not table order: "/__desktop/api/x" matches both desktop subtrees, and 15
    // characters beat 11.
    if (match && (best == nullptr || rt.pattern.size() > best->pattern.size())) best = &rt;
  }
  if (best == nullptr) return catchAll(w, r);
  (this->*best->handle)(w, r);
}

// Only what looks like a page load of the window's own gets the placeholder and may alert the
// shell; script calls and loads started by other sites get a plain 403.
void Agent::lockedOut(http::ResponseWriter& w, http::Request& r) {
  std::string site = r.headers.Get("Sec-Fetch-Site");
  bool navigation = r.method == "GET" &&
                    r.headers.Get("Accept").find("text/html") != std::string::npos &&
                    r.headers.Get("Sec-Fetch-Mode") != "cors" &&
                    (site.empty() || site == "none" || site == "same-origin");
  if (!navigation) return writePlain(w, 403, kAppOnly);

  bool send = false;
  {
    std::lock_guard lock(mu);
    auto t = now();
    // The first load sends at once; later ones within three seconds get the placeholder only. The
    // lock is released before toShell is called.
    if (!reentered || t - *reentered > kReenterEvery) {
      reentered = t;
      send = true;
    }
  }
  std::string uri = !r.target.empty() && r.target.front() == '/'
                        ? r.target
                        : r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  // Pages in these two subtrees are returned to after re-entry; anything else, such as "/", leads
  // home.
  std::string to = HasPrefix(uri, "/app/") || HasPrefix(uri, "/__desktop/") ? uri : home();
  if (send) toShell(JsonMap{{"type", "reenter"}, {"to", to}});

  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(403);
  (void)w.Write(kPlaceholder);
}

void Agent::handleEnter(http::ResponseWriter& w, http::Request& r) {
  std::string k = queryGet(r.rawQuery, "k").value_or("");
  bool admitted = false;
  {
    // Compared and cleared in one step: one secret, one entry, however many race.
    std::lock_guard lock(mu);
    // Without the emptiness check, a spent secret, now "", would equal a missing `k`.
    admitted = !secret.empty() && k.size() == secret.size() && ConstantTimeEqual(k, secret);
    if (admitted) secret.clear();
  }
  if (!admitted) return writePlain(w, 403, kAppOnly);

  w.Header().Add("Set-Cookie",
                 std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly; SameSite=Lax");
  Config c = cfg->get();
  std::string homePath = homeFor(c);
  std::string to = queryGet(r.rawQuery, "to").value_or("");
  // The target must be a local path: "//host" would name another site, and the entry path would
  // lead back here with the secret already spent.
  if (to.empty() || to.front() != '/' || HasPrefix(to, "//") || HasPrefix(to, kEnterPath)) {
    to = homePath;
  }
  // Until the agent is connected, app pages give way to the home path.
  if (!c.Connected && HasPrefix(to, "/app")) to = homePath;
  redirect(w, r, to, 302);
}

void Agent::catchAll(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/") return redirect(w, r, home(), 302);
  writePlain(w, 404, kNotFound);
}

void Agent::notFound(http::ResponseWriter& w, http::Request&) { writePlain(w, 404, kNotFound); }

}  // namespace quillo::agent
