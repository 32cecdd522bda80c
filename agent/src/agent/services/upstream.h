// Every request the agent makes to the document server goes through here: the
// forwarding of a window's request, the agent's own authenticated GETs, the
// background look-up of a token's user and the health ping. Each attempt is
// reported to the reachability state, and a token the server refuses (401)
// is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/server.h"

namespace quillo::agent {

// An answer cached by its declared length, and a body read by `fetch`.
inline constexpr std::size_t kFetchLimit = 32 << 20;

// A body longer than the caller's limit. Compare with Is.
const Error& ErrBodyTooLarge();

// The client's own request body could not be read (bad framing, a cut
// connection): the client's fault, never counted against the server.
// Forwarding errors of that kind carry it as their cause.
const Error& ErrClientBody();

// True for the headers that belong to one connection and are never passed on.
bool hopByHop(std::string_view name);

// The headers that go to the server with a forwarded request: the client's,
// without those that name the client's origin, its cookies and its framing,
// and with `agentUA` added to the User-Agent.
http::Headers forwardHeaders(const http::Headers& client, std::string_view agentUA);

// The URL of a forwarded request: the server address, the decoded path (its
// bytes encoded again where a path needs it) and the raw query as received.
std::string forwardURL(std::string_view server, std::string_view path, std::string_view rawQuery);

// Adds the server's answer headers to the local answer, without the ones that
// must not reach the window, and turns a Location on the server into a path.
void copyResponseHeaders(http::Headers& local, const http::Headers& server,
                         std::string_view serverAddr);

// How long the agent's own requests (the sync's, the flush's) may stall: no
// byte either way for `idle`, or under `lowSpeedBytes` a second for
// `lowSpeedTime`, ends the request with an error.
struct StallLimits {
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::int64_t lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime{120};
};

// Safe for any thread. The client, the reachability state, the identities and
// the task group outlive it.
class Upstream {
 public:
  Upstream(http::Client& client, NetState& net, Idents& ids, TaskGroup& background,
           std::string version, StallLimits limits = {});
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // "QuilloDesktop/<version> (<platform>)".
  const std::string& userAgent() const { return userAgent_; }

  // Sends the client's request on to `server` and pushes the answer into
  // `sink`, bound to the request's context (its end, or the stop, cancels the
  // transfer). An answer reports the server reachable; no answer reports it
  // unreachable, unless the request's context ended first or the client's
  // body failed (ErrClientBody).
  Result<void> forward(http::Request& r, std::string_view server, const http::ResponseSink& sink);

  // An authenticated GET of `path` (with its query) at `server`, under the
  // stall limits; `sink` sees 200 answers only, any other status is an
  // HttpError (a 401 also forgets the token). No answer reports the server
  // unreachable, unless `ctx` was cancelled.
  Result<void> get(const Context& ctx, std::string_view server, std::string_view token,
                   std::string_view path, const http::ResponseSink& sink);
  // A GET of `path` at `server` that carries the user-agent token and no
  // other header of the agent's (for the web application's public files);
  // `sink` sees every answer, whatever its status. No answer reports the
  // server unreachable, unless `ctx` was cancelled (a deadline that passes
  // does count).
  Result<void> getPublic(const Context& ctx, std::string_view server, std::string_view path,
                         const http::ResponseSink& sink);
  // The whole body of a 200 answer to `get`, at most `limit` bytes (a longer
  // one is an error).
  Result<std::string> fetch(const Context& ctx, std::string_view server, std::string_view token,
                            std::string_view path, std::size_t limit = kFetchLimit);

  // A POST of `body` (streamed, its length unknown) to `path` at `server`
  // with the token, the content type and the user agent, under the stall
  // limits; the answer is
  // closed unread. An answer (any status) reports the server reachable and
  // gives its status (a 401 also forgets the token). No answer reports it
  // unreachable, unless `ctx` was cancelled or `body` failed to read (the
  // error then carries ErrClientBody).
  Result<int> post(const Context& ctx, std::string_view server, std::string_view token,
                   std::string_view path, std::string_view contentType, Reader& body);

  // The body of a 200 answer to a GET of `path` at `server`, at most 32 MiB.
  // With a token this is `fetch`; without one the request carries only the
  // user agent, and the reachability state is left alone.
  Result<std::string> fetchAs(const Context& ctx, std::string_view server, std::string_view token,
                              std::string_view path);

  // Looks the token's user up in the background ("/api/me"), once at a time
  // per token; `learned` runs on that task with the identity learned.
  void resolve(std::string_view server, std::string_view token,
               std::function<void(const Ident&)> learned);

  // The server refused `token`: the agent forgets it.
  void unauthorized(std::string_view token);

  // One health request to `server` (no report).
  Result<void> ping(const Context& ctx, std::string_view server);
  // Re-tries the server that `server` names while it is down, every probe
  // tick, until `ctx` ends.
  void probe(const Context& ctx, const std::function<std::string()>& server);

  // The reachability state, for handlers that ask before they forward.
  bool offline() { return net_.offline(); }
  NetState& net() { return net_; }

 private:
  // Sends `req`; an answer (any status) reports the server reachable and
  // sets `answered` before `sink` sees it.
  Result<void> send(const Context& ctx, const http::ClientRequest& req,
                    const http::ResponseSink& sink, bool& answered);
  // The one rule for a request that got no answer: it reports the server
  // unreachable, unless its caller cancelled it (a deadline that passed
  // counts) or the client's own body failed.
  void noAnswer(const Context& ctx, const Error& err);
  // Puts the stall limits on one of the agent's own requests.
  void applyLimits(http::ClientRequest& req) const;

  http::Client& client_;
  NetState& net_;
  Idents& ids_;
  TaskGroup& background_;
  const std::string userAgent_;
  const StallLimits limits_;

  Mutex resolvingMu_;
  // Hashes of the tokens being looked up.
  std::unordered_set<std::string> resolving_ QUILLO_GUARDED_BY(resolvingMu_);
};

}  // namespace quillo::agent
