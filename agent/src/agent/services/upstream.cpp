/*
 * Carries requests to the server and derives from each outcome what the rest of the agent should
 * know. `forward`, `get`, `getPublic` and `post` build a request and hand it to `send`, which
 * reports the server reachable as soon as headers arrive; when none do, `noAnswer` decides whether
 * the failure counts against the server. `fetch` gathers the body of a `get` in memory, and
 * `resolve` runs a `fetch` on the background group to learn a token's user. `ping` and the
 * tokenless `fetchAs` bypass `send`, so they report nothing themselves.
 */
#include "agent/services/upstream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/strings.h"

namespace quillo::agent {

namespace {

constexpr auto kResolveDeadline = std::chrono::seconds(15);

// Ends the transfer inside `get` once the status is known. Callers do not see it, because `get`
// returns the HttpError of the status instead.
const Error& errNotOK() {
  static const Error e("answer other than 200");
  return e;
}

// The client's request body on its way to the server. Its failures are
// marked as the client's, so that the one who forwards can tell them from
// the server's.
class ClientBody final : public Reader {
 public:
  explicit ClientBody(Reader& in) : in_(in) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    auto k = in_.Read(buf, n);
    // The original text is kept for messages, while the cause is what `noAnswer` looks for with
    // Is.
    if (!k) return Fail(Error::Wrap(k.error().Text(), ErrClientBody()));
    return k;
  }

 private:
  Reader& in_;
};

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error e("body too large");
  return e;
}

const Error& ErrClientBody() {
  static const Error e("the request body could not be read");
  return e;
}

// Request and answer headers --------------------------------------------------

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
  // The client's value is read from `client`, since the loop left it out of `out`. "Browser/1" and
  // "QuilloDesktop/2 (linux)" become "Browser/1 QuilloDesktop/2 (linux)".
  out.Set("User-Agent", ua.empty() ? std::string(agentUA) : ua + " " + std::string(agentUA));
  return out;
}

std::string forwardURL(std::string_view server, std::string_view path, std::string_view rawQuery) {
  std::string url(server);
  // The path arrives decoded, so a '?' or '%' in a name has to be escaped again or it would change
  // the meaning of the URL: "/a b?c" becomes "/a%20b%3Fc". Slashes stay as separators.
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
  // The names are collected first because deleting from `local` while looping over it would
  // disturb the iteration. The scan covers `local` as a whole, so connection headers that were set
  // before this call go as well.
  std::vector<std::string> hop;
  for (const auto& f : local) {
    if (hopByHop(f.name)) hop.push_back(f.name);
  }
  for (const auto& name : hop) local.Del(name);
  // A redirect within the server is followed on the agent's origin.
  if (local.Has("Location")) {
    std::string loc = local.Get("Location");
    // The slash makes the match end at the address: for an address S, "S/login" becomes "/login",
    // while "S.other/login" is another host and stays as it is.
    std::string prefix = std::string(serverAddr) + "/";
    if (HasPrefix(loc, prefix)) local.Set("Location", loc.substr(serverAddr.size()));
  }
}

// Upstream ----------------------------------------------------------------------

Upstream::Upstream(http::Client& client, NetState& net, Idents& ids, TaskGroup& background,
                   std::string version, StallLimits limits)
    : client_(client),
      net_(net),
      ids_(ids),
      background_(background),
      userAgent_(agent::userAgent(version)),
      limits_(limits) {}

void Upstream::noAnswer(const Context& ctx, const Error& err) {
  const auto ended = ctx.Err();
  // The context is asked rather than the error, so a cancellation is recognised whatever error the
  // client layer made of it.
  if (ended && ended->Is(ErrCanceled())) return;
  if (err.Is(ErrClientBody())) return;
  net_.fail(err);
}

// Used by `get`, `post` and the tokenless `fetchAs`; `forward` and `getPublic` send without these
// limits.
void Upstream::applyLimits(http::ClientRequest& req) const {
  req.idleLimit = limits_.idle;
  req.lowSpeedBytes = limits_.lowSpeedBytes;
  req.lowSpeedTime = limits_.lowSpeedTime;
}

Result<void> Upstream::send(const Context& ctx, const http::ClientRequest& req,
                            const http::ResponseSink& sink, bool& answered) {
  http::ResponseSink reported{
      [&](const http::ClientResponse& resp) -> Result<void> {
        // Set before the caller's callback runs, because that callback may fail on purpose to end
        // the transfer. The result of `send` is then an error although the server answered, so
        // callers must test `answered` and not the result.
        answered = true;
        net_.ok();
        return sink.onHeaders ? sink.onHeaders(resp) : Ok();
      },
      sink.onBody,
  };
  return client_.Do(ctx, req, reported);
}

Result<void> Upstream::forward(http::Request& r, std::string_view server,
                               const http::ResponseSink& sink) {
  http::ClientRequest req;
  req.method = r.method;
  req.url = forwardURL(server, r.path, r.rawQuery);
  req.headers = forwardHeaders(r.headers, userAgent_);
  // Declared outside the branch because `req` holds its address until `send` returns. A length of
  // 0 attaches no reader; other values are passed on unchanged.
  std::optional<ClientBody> body;
  if (r.contentLength != 0) {
    body.emplace(r.Body());
    req.body = &*body;
    req.bodyLength = r.contentLength;
  }
  bool answered = false;
  auto res = send(r.ctx, req, sink, answered);
  // Ended by the client, by its body or by the agent's stop: the server is
  // not to blame.
  if (!answered) noAnswer(r.ctx, res.error());
  return res;
}

Result<void> Upstream::get(const Context& ctx, std::string_view server, std::string_view token,
                           std::string_view path, const http::ResponseSink& sink) {
  http::ClientRequest req;
  // `path` goes in as given, query included, so it must already be encoded; `forwardURL` is the
  // one that takes decoded paths.
  req.url = std::string(server) + std::string(path);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("User-Agent", userAgent_);
  applyLimits(req);
  bool answered = false;
  int status = 0;
  http::ResponseSink inner{
      [&](const http::ClientResponse& resp) -> Result<void> {
        status = resp.status;
        // Failing before the caller's `onHeaders` keeps both the headers and the body of such an
        // answer away from `sink`.
        if (status != 200) return Fail(errNotOK());
        return sink.onHeaders ? sink.onHeaders(resp) : Ok();
      },
      sink.onBody,
  };
  auto res = send(ctx, req, inner, answered);
  // Reading the error relies on `Do` failing whenever it ends without having called `onHeaders`.
  if (!answered) {
    noAnswer(ctx, res.error());
    return res;
  }
  // Tested before `res`, which holds only the internal sentinel here. The HttpError lets the
  // caller recover the status with `HttpError::of`.
  if (status != 200) {
    if (status == 401) unauthorized(token);
    return Fail(HttpError{status}.err());
  }
  // After a 200 this can still be an error, from a body cut short or a sink that refused a chunk;
  // the server stays reported as reachable.
  return res;
}

Result<void> Upstream::getPublic(const Context& ctx, std::string_view server, std::string_view path,
                                 const http::ResponseSink& sink) {
  http::ClientRequest req;
  req.url = std::string(server) + std::string(path);
  req.headers.Set("User-Agent", userAgent_);
  bool answered = false;
  auto res = send(ctx, req, sink, answered);
  if (!answered) noAnswer(ctx, res.error());
  return res;
}

Result<int> Upstream::post(const Context& ctx, std::string_view server, std::string_view token,
                           std::string_view path, std::string_view contentType, Reader& body) {
  static const Error unread("the answer is not read");
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(server) + std::string(path);
  req.headers.Set("Content-Type", contentType);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("User-Agent", userAgent_);
  ClientBody marked(body);
  req.body = &marked;
  req.bodyLength = -1;
  applyLimits(req);
  bool answered = false;
  int status = 0;
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) -> Result<void> {
        status = resp.status;
        // Stops the transfer once the status is known, so `res` is an error even when the post
        // went well. That is why it is read only when nothing was answered.
        return Fail(unread);
      },
      nullptr,
  };
  auto res = send(ctx, req, sink, answered);
  if (!answered) {
    noAnswer(ctx, res.error());
    return Fail(res.error());
  }
  if (status == 401) unauthorized(token);
  return status;
}

Result<std::string> Upstream::fetch(const Context& ctx, std::string_view server,
                                    std::string_view token, std::string_view path,
                                    std::size_t limit) {
  std::string body;
  http::ResponseSink sink{
      nullptr,
      [&](std::string_view chunk) -> Result<void> {
        // `body` never exceeds `limit`, so the subtraction cannot wrap, whereas adding the sizes
        // could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 ends the
        // transfer.
        if (chunk.size() > limit - body.size()) return Fail(ErrBodyTooLarge());
        body.append(chunk);
        return Ok();
      },
  };
  if (auto r = get(ctx, server, token, path, sink); !r) return Fail(r.error());
  return body;
}

Result<std::string> Upstream::fetchAs(const Context& ctx, std::string_view server,
                                      std::string_view token, std::string_view path) {
  if (!token.empty()) return fetch(ctx, server, token, path);
  http::ClientRequest req;
  req.url = std::string(server) + std::string(path);
  req.headers.Set("User-Agent", userAgent_);
  applyLimits(req);
  auto whole = client_.DoWhole(ctx, req, kFetchLimit);
  if (!whole) return Fail(whole.error());
  if (whole->status != 200) return Fail(HttpError{whole->status}.err());
  return std::move(whole->body);
}

void Upstream::resolve(std::string_view server, std::string_view token,
                       std::function<void(const Ident&)> learned) {
  std::string hash = tokenHash(token);
  {
    // The block releases the lock before the task is started, as the task takes the same lock to
    // remove the hash.
    MutexLock lock(resolvingMu_);
    // A failed insert means a look-up for this token is already running. This call then ends, and
    // its `learned` is dropped without being run.
    if (!resolving_.insert(hash).second) return;
  }
  // The strings are copied because the views may point into a request that is gone by the time the
  // task runs.
  background_.go([this, s = std::string(server), t = std::string(token), hash,
                  learned = std::move(learned)](const Context& ctx) {
    // Its own deadline: the request that started it may be long gone.
    auto me = fetch(ctx.WithTimeout(kResolveDeadline), s, t, "/api/me");
    if (me) {
      // `learned` runs without the lock and before the hash is removed, so a `resolve` of the same
      // token from inside it returns at once.
      if (auto id = ids_.learn(s, t, *me); id && learned) learned(*id);
    }
    // Reached after a failed fetch too, so that a later call can look the token up again.
    MutexLock lock(resolvingMu_);
    resolving_.erase(hash);
  });
}

void Upstream::unauthorized(std::string_view token) { ids_.drop(token); }

Result<void> Upstream::ping(const Context& ctx, std::string_view server) {
  return agent::ping(ctx, client_, server, userAgent_);
}

void Upstream::probe(const Context& ctx, const std::function<std::string()>& server) {
  IntervalTicker ticks(kProbeTick);
  // The loop does the reporting from what `ping` returns. A health answer other than 200 therefore
  // marks the server unreachable, while in `send` an answer of any status marks it reachable.
  agent::probe(ctx, net_, ticks, server,
               [this](const Context& c, const std::string& s) { return ping(c, s); });
}

}  // namespace quillo::agent
