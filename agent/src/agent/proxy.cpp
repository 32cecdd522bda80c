#include "agent/proxy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "agent/agent.h"
#include "agent/server.h"
#include "base/io.h"
#include "base/strings.h"

namespace quillo::agent {

// Patterns --------------------------------------------------------------------

const RE2& docFileRE() {
  static const RE2 re("^/api/documents/([0-9A-Za-z-]{8,64})/file$");
  return re;
}

const RE2& docPathRE() {
  static const RE2 re("^/api/documents/([0-9A-Za-z-]{8,64})(?:/(text|markdown|html))?$");
  return re;
}

// Requests and answers ----------------------------------------------------------

std::string tokenOf(const http::Request& r) {
  std::string auth = r.headers.Get("Authorization");
  if (auth.size() > 7 && AsciiEqualFold(std::string_view(auth).substr(0, 7), "bearer ")) {
    return std::string(TrimSpace(std::string_view(auth).substr(7)));
  }
  return firstValue(parseQuery(r.rawQuery), "token");
}

std::string cacheKey(std::string_view path, std::string_view rawQuery) {
  Query q = parseQuery(rawQuery);
  std::erase_if(q, [](const auto& p) { return p.first == "token"; });
  std::string key(path);
  if (q.empty()) return key;
  // Sorted by name; the values of one name stay in their received order.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  key += '?';
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i > 0) key += '&';
    key += formEncode(q[i].first);
    key += '=';
    key += formEncode(q[i].second);
  }
  return key;
}

bool plain(const http::Headers& answer) {
  if (!answer.Has("Content-Encoding")) return true;
  return AsciiEqualFold(answer.Get("Content-Encoding"), "identity");
}

bool cacheExcluded(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kExcluded = {
      "/api/search",         "/api/queue/",           "/api/instance/", "/api/admin/",
      "/api/setup/restore/", "/api/batch-chat/jobs/", "/api/breaker/",  "/api/health",
  };
  for (std::string_view e : kExcluded) {
    if (e.back() == '/' ? HasPrefix(path, e) : path == e) return true;
  }
  return false;
}

bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kHop = {
      "Connection",
      "Proxy-Connection",
      "Keep-Alive",
      "Proxy-Authenticate",
      "Proxy-Authorization",
      "Te",
      "Trailer",
      "Transfer-Encoding",
      "Upgrade",
  };
  return std::any_of(kHop.begin(), kHop.end(),
                     [&](std::string_view h) { return AsciiEqualFold(h, name); });
}

http::Headers forwardHeaders(const http::Headers& client, std::string_view agentUA) {
  // Content-Length is the client layer's to set from the body it streams on.
  static constexpr std::array<std::string_view, 7> kDropped = {
      "Host", "Cookie", "Origin", "Referer", "User-Agent", "Accept-Encoding", "Content-Length",
  };
  http::Headers out;
  for (const auto& f : client) {
    if (hopByHop(f.name)) continue;
    if (std::any_of(kDropped.begin(), kDropped.end(),
                    [&](std::string_view d) { return AsciiEqualFold(d, f.name); })) {
      continue;
    }
    out.Add(f.name, f.value);
  }
  std::string ua = client.Get("User-Agent");
  out.Set("User-Agent", ua.empty() ? std::string(agentUA) : ua + " " + std::string(agentUA));
  return out;
}

std::string forwardURL(std::string_view server, std::string_view path, std::string_view rawQuery) {
  std::string url(server);
  url += boost::urls::encode(path, boost::urls::pchars + '/');
  if (!rawQuery.empty()) {
    url += '?';
    url += rawQuery;
  }
  return url;
}

void copyResponseHeaders(http::Headers& local, const http::Headers& server,
                         std::string_view serverAddr) {
  static constexpr std::array<std::string_view, 7> kDropped = {
      "Alt-Svc",
      "Set-Cookie",
      "Strict-Transport-Security",
      "Access-Control-Allow-Origin",
      "Access-Control-Allow-Headers",
      "Access-Control-Allow-Methods",
      "Access-Control-Allow-Credentials",
  };
  for (const auto& f : server) {
    if (std::any_of(kDropped.begin(), kDropped.end(),
                    [&](std::string_view d) { return AsciiEqualFold(d, f.name); })) {
      continue;
    }
    local.Add(f.name, f.value);
  }
  std::vector<std::string> hop;
  for (const auto& f : local) {
    if (hopByHop(f.name)) hop.push_back(f.name);
  }
  for (const auto& name : hop) local.Del(name);
  // A redirect within the server is followed on the agent's origin.
  if (local.Has("Location")) {
    std::string loc = local.Get("Location");
    std::string prefix = std::string(serverAddr) + "/";
    if (HasPrefix(loc, prefix)) local.Set("Location", loc.substr(serverAddr.size()));
  }
}

// jsonBody ----------------------------------------------------------------------

namespace {

// Reads at most `limit` bytes; what is left of the stream stays unread.
Result<std::string> readUpTo(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

Result<void> jsonBody(http::Request& r, Json& dst) {
  auto body = readUpTo(r.Body(), kSmallBodyLimit);
  if (!body) return Fail(body.error());
  // One value from the front; a value cut by the limit ends the input early.
  std::istringstream in(*body);
  try {
    Json v;
    in >> v;
    dst = std::move(v);
  } catch (const Json::parse_error& e) {
    // The parser stands past the last byte when the input ended inside the value.
    if (e.byte > body->size()) return Fail(ErrUnexpectedEOF());
    return Fail(std::string(e.what()));
  }
  return Ok();
}

// taskGroup ---------------------------------------------------------------------

struct taskGroup::State {
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

taskGroup::taskGroup() : s_(std::make_shared<State>()) {}

taskGroup::~taskGroup() {
  s_->ctx.Cancel();
  wait();
}

void taskGroup::go(std::function<void(const Context& ctx)> fn) {
  {
    std::lock_guard lock(s_->mu);
    ++s_->running;
  }
  // The thread holds the state, so it may finish after the group has gone.
  std::thread([s = s_, fn = std::move(fn)]() mutable {
    fn(s->ctx);
    fn = nullptr;  // what the task captured goes before the group is told
    std::lock_guard lock(s->mu);
    if (--s->running == 0) s->idle.notify_all();
  }).detach();
}

void taskGroup::wait() {
  std::unique_lock lock(s_->mu);
  s_->idle.wait(lock, [&] { return s_->running == 0; });
}

// The pass-through ------------------------------------------------------------------

namespace {

constexpr auto kResolveDeadline = std::chrono::seconds(15);

// Ends a transfer whose answer is no longer wanted; never shown to anyone.
const Error& errAnswered() {
  static const Error e("answered from the cache instead");
  return e;
}
const Error& errClientGone() {
  static const Error e("the client went away");
  return e;
}
const Error& errTooLong() {
  static const Error e("body too large");
  return e;
}
const Error& errNotOK() {
  static const Error e("answer other than 200");
  return e;
}

// A failure to read the client's own request body (bad framing, a cut
// connection): the client's fault, never counted against the server.
const Error& errClientBody() {
  static const Error e("the request body could not be read");
  return e;
}

// The client's request body on its way to the server. Its failures are
// marked as the client's, so that the one who forwards can tell them from
// the server's.
class clientBody final : public Reader {
 public:
  explicit clientBody(Reader& in) : in_(in) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    auto k = in_.Read(buf, n);
    if (!k) return Fail(Error::Wrap(k.error().Text(), errClientBody()));
    return k;
  }

 private:
  Reader& in_;
};

void writeBadBody(http::ResponseWriter& w) {
  writeJSON(w, 400, Json{{"error", errClientBody().Text()}});
}

void writeOffline(http::ResponseWriter& w) {
  writeJSON(w, 503, Json{{"error", "offline"}, {"offline", true}});
}

bool isSignIn(const http::Request& r) {
  return r.method == "POST" && (HasPrefix(r.path, "/api/auth/") || HasPrefix(r.path, "/api/setup"));
}

std::int64_t declaredLength(const http::Headers& h) {
  std::string v = h.Get("Content-Length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

Result<void> Agent::forward(http::Request& r, std::string_view server,
                            const http::ResponseSink& sink) {
  http::ClientRequest req;
  req.method = r.method;
  req.url = forwardURL(server, r.path, r.rawQuery);
  req.headers = forwardHeaders(r.headers, userAgent(opts.Version));
  std::optional<clientBody> body;
  if (r.contentLength != 0) {
    body.emplace(r.Body());
    req.body = &*body;
    req.bodyLength = r.contentLength;
  }
  // Bound to the client's request: its end (or the stop) cancels the transfer.
  return client->Do(r.ctx, req, sink);
}

void Agent::passThrough(http::ResponseWriter& w, http::Request& r, std::string_view server) {
  bool answered = false;
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) -> Result<void> {
        answered = true;
        net->ok();
        copyResponseHeaders(w.Header(), resp.headers, server);
        w.WriteHeader(resp.status);
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        if (!w.Write(chunk)) return Fail(errClientGone());
        return Ok();
      },
  };
  auto res = forward(r, server, sink);
  if (res) return;
  if (answered) {
    if (!res.error().Is(errClientGone())) w.Abort();
    return;
  }
  // Ended by the client or by the agent's stop: no answer, and an empty one
  // must not look complete either.
  if (r.ctx.Done()) return w.Abort();
  if (res.error().Is(errClientBody())) return writeBadBody(w);
  net->fail(res.error());
  writeOffline(w);
}

namespace {

// One request's relay of the server's answer, fed by the client's callbacks.
struct relay {
  Agent& a;
  http::ResponseWriter& w;
  http::Request& r;
  const std::string& server;
  const std::string& token;
  const std::optional<Ident>& id;
  const std::optional<std::string>& ns;
  bool readable;  // GET or HEAD

  bool answered = false;     // the server's headers arrived
  bool servedLocal = false;  // a 502/504 was replaced by the cached answer
  bool signOut = false;      // a sign-out to finish once relayed
  bool signIn = false;       // the body is read whole before it is relayed
  int status = 0;
  http::Headers headers;
  std::string body;  // a sign-in answer
  std::unique_ptr<store::Pending> entry;
  // The most bytes the entry may take (-1: no limit), and what it took so
  // far. A declared length was checked before the entry began, but a body
  // without one, or one the client decoded, shows its size only as it comes.
  std::int64_t entryLimit = -1;
  std::int64_t entryBytes = 0;

  Result<void> onHeaders(const http::ClientResponse& resp) {
    answered = true;
    status = resp.status;
    a.net->ok();
    if (readable && (status == 502 || status == 504) && a.serveOffline(w, r, token, id, ns)) {
      servedLocal = true;
      return Fail(errAnswered());
    }
    if (status == 401 && !token.empty()) {
      a.ids->drop(token);
    } else if (r.path == "/api/auth/logout" && id) {
      signOut = true;
    } else if (status == 200 && isSignIn(r)) {
      signIn = true;
    } else if (status == 200 && !token.empty() && !id) {
      a.resolve(server, token);
    }
    if (id) a.ids->touch(token);
    if (signIn) {
      headers = resp.headers;
      return Ok();
    }
    copyResponseHeaders(w.Header(), resp.headers, server);
    if (r.method == "GET" && status == 200 && ns && !cacheExcluded(r.path) && plain(resp.headers)) {
      beginEntry(resp.headers);
    }
    w.WriteHeader(status);
    return Ok();
  }

  void beginEntry(const http::Headers& h) {
    std::string entryNS, key;
    std::string docID;
    if (RE2::FullMatch(r.path, docFileRE(), &docID)) {
      // A document's file belongs to its user, whatever query asked for it.
      if (!id) return;
      entryNS = id->ns() + "|files";
      key = "/api/documents/" + docID + "/file";
    } else {
      if (declaredLength(h) > static_cast<std::int64_t>(kFetchLimit)) return;
      entryNS = *ns;
      key = cacheKey(r);
      entryLimit = static_cast<std::int64_t>(kFetchLimit);
    }
    auto p = a.store.Begin(entryNS, store::Meta{key, 200, h.Get("Content-Type"),
                                                h.Get("Content-Disposition"), Time()});
    if (p) entry = std::move(*p);
  }

  Result<void> onBody(std::string_view chunk) {
    if (signIn) {
      if (chunk.size() > kSmallBodyLimit - body.size()) return Fail(errTooLong());
      body.append(chunk);
      return Ok();
    }
    if (entry) {
      entryBytes += static_cast<std::int64_t>(chunk.size());
      // The client still gets the whole answer; only the copy is lost.
      if ((entryLimit >= 0 && entryBytes > entryLimit) || !entry->Write(chunk)) abandon();
    }
    if (!w.Write(chunk)) return Fail(errClientGone());
    return Ok();
  }

  void abandon() {
    if (entry) entry->Abort();
    entry.reset();
  }
};

}  // namespace

void Agent::handleAPI(http::ResponseWriter& w, http::Request& r) {
  const std::string server = cfg->get().Server;
  const std::string token = tokenOf(r);
  const std::optional<Ident> id = ids->lookup(token);
  if (id && id->Server != server) {
    return writeJSON(w, 401, Json{{"error", "signed in to a different server"}});
  }
  // The namespace is the user's for a known token, the server's without one,
  // and none for a token nobody knows yet.
  std::optional<std::string> ns;
  if (id) {
    ns = id->ns();
  } else if (token.empty()) {
    ns = "server|" + server;
  }
  const bool readable = r.method == "GET" || r.method == "HEAD";

  // While the server is known to be down, the cache goes first.
  if (readable && net->offline() && serveOffline(w, r, token, id, ns)) return;

  relay rl{*this, w, r, server, token, id, ns, readable};
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) { return rl.onHeaders(resp); },
      [&](std::string_view chunk) { return rl.onBody(chunk); },
  };
  auto res = forward(r, server, sink);

  if (!rl.answered) {
    // The client went away or the agent is stopping: the server is not to
    // blame, and the closed connection tells the client there is no answer.
    if (r.ctx.Done()) return w.Abort();
    if (res.error().Is(errClientBody())) return writeBadBody(w);
    net->fail(res.error());
    if (r.path == "/api/auth/logout" && id) {
      // Signing out works offline.
      signedOut(*id);
      return writeJSON(w, 200, Json{{"ok", true}});
    }
    if (readable && serveOffline(w, r, token, id, ns)) return;
    return writeOffline(w);
  }
  if (rl.servedLocal) return;

  if (rl.signIn) {
    if (!res) {
      if (r.ctx.Done()) return w.Abort();
      return writeJSON(w, 502, Json{{"error", "the server's answer was cut off"}});
    }
    if (auto learned = ids->learn(server, "", rl.body)) loadDocs(*learned);
    copyResponseHeaders(w.Header(), rl.headers, server);
    w.Header().Set("Content-Length", std::to_string(rl.body.size()));
    w.WriteHeader(rl.status);
    (void)w.Write(rl.body);
    return;
  }

  if (!res) {
    rl.abandon();
    // A body that broke off must not look complete to the client.
    if (!res.error().Is(errClientGone())) w.Abort();
  } else if (rl.entry) {
    if (auto c = rl.entry->Commit(); !c) log("cache write failed: " + c.error().Text());
    rl.entry.reset();
  }
  if (rl.signOut) signedOut(*id);
}

// Requests of the agent's own ------------------------------------------------------

Result<void> Agent::get(const Context& ctx, std::string_view server, std::string_view token,
                        std::string_view path, const http::ResponseSink& sink) {
  http::ClientRequest req;
  req.url = std::string(server) + std::string(path);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("User-Agent", userAgent(opts.Version));
  bool answered = false;
  int status = 0;
  http::ResponseSink inner{
      [&](const http::ClientResponse& resp) -> Result<void> {
        answered = true;
        status = resp.status;
        net->ok();
        if (status != 200) return Fail(errNotOK());
        return sink.onHeaders ? sink.onHeaders(resp) : Ok();
      },
      sink.onBody,
  };
  auto res = client->Do(ctx, req, inner);
  if (!answered) {
    net->fail(res.error());
    return res;
  }
  if (status != 200) {
    if (status == 401) ids->drop(token);
    return Fail(httpError{status}.err());
  }
  return res;
}

Result<std::string> Agent::fetch(const Context& ctx, std::string_view server,
                                 std::string_view token, std::string_view path) {
  std::string body;
  http::ResponseSink sink{
      nullptr,
      [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > kFetchLimit - body.size()) return Fail(errTooLong());
        body.append(chunk);
        return Ok();
      },
  };
  if (auto r = get(ctx, server, token, path, sink); !r) return Fail(r.error());
  return body;
}

void Agent::resolve(std::string_view server, std::string_view token) {
  std::string hash = tokenHash(token);
  {
    std::lock_guard lock(mu);
    if (!resolving.insert(hash).second) return;
  }
  background.go([this, s = std::string(server), t = std::string(token), hash](const Context& ctx) {
    // Its own deadline: the request that started it may be long gone.
    auto me = fetch(ctx.WithTimeout(kResolveDeadline), s, t, "/api/me");
    if (me) {
      if (auto learned = ids->learn(s, t, *me)) loadDocs(*learned);
    }
    std::lock_guard lock(mu);
    resolving.erase(hash);
  });
}

void Agent::signedOut(const Ident& id) {
  ids->dropUser(id.Server, id.OrgID, id.UserID);
  {
    std::lock_guard lock(mu);
    if (docs && docs->ns() == id.ns()) docs.reset();
  }
  idx->Clear();
  // The bodies of queued uploads stay: they are all that is left of them.
  (void)store.Drop(id.ns());
  (void)store.Drop(id.ns() + "|files");
  log("signed out: local data removed");
}

}  // namespace quillo::agent
