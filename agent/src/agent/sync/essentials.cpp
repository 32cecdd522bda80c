#include "agent/sync/essentials.h"

#include "agent/agent.h"
#include "agent/netstate.h"
#include "agent/proxy.h"

namespace quillo::agent {

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

void putAnswer(const store::Store& st, const std::string& ns, std::string_view path,
               const std::string& body) {
  store::Meta m;
  m.Key = std::string(path);
  m.Status = 200;
  m.ContentType = std::string(kJSONType);
  m.FetchedAt = Time::Now();
  (void)st.Put(ns, m, body);
}

}  // namespace

Result<std::string> fetchAs(Agent& a, const Context& ctx, const std::string& server,
                            const std::string& token, std::string_view path) {
  if (!token.empty()) return a.fetch(ctx, server, token, path);
  http::ClientRequest req;
  req.url = server + std::string(path);
  req.headers.Set("User-Agent", userAgent(a.opts.Version));
  auto whole = a.client->DoWhole(ctx, req, kFetchLimit);
  if (!whole) return Fail(whole.error());
  if (whole->status != 200) return Fail(httpError{whole->status}.err());
  return std::move(whole->body);
}

void saveEssentials(Agent& a, const Context& ctx, const std::string& server, const Ident& id) {
  const std::string serverNS = "server|" + server;
  for (std::string_view path : kPublicEssentials) {
    if (auto body = fetchAs(a, ctx, server, "", path)) putAnswer(a.store, serverNS, path, *body);
  }
  const std::string userNS = id.ns();
  for (std::string_view path : kUserEssentials) {
    if (auto body = fetchAs(a, ctx, server, id.Token, path))
      putAnswer(a.store, userNS, path, *body);
  }
}

}  // namespace quillo::agent
