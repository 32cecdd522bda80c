/*
 * Fetches the fixed sets of first-screen answers, the public ones before the user's, and writes
 * each body that arrives to the store through putAnswer.
 */
#include "agent/sync/essentials.h"

#include "agent/services/cache_layout.h"
#include "agent/services/upstream.h"

namespace quillo::agent {

Result<void> putAnswer(const store::Store& st, const std::string& ns, std::string_view key,
                       std::string_view body) {
  store::Meta m;
  m.Key = std::string(key);
  m.Status = 200;
  m.ContentType = "application/json; charset=utf-8";
  m.FetchedAt = Time::Now();
  return st.Put(ns, m, body);
}

void saveEssentials(Upstream& up, const store::Store& st, const Context& ctx,
                    const std::string& server, const Ident& id) {
  const std::string serverNS = serverNamespace(server);
  for (std::string_view path : kPublicEssentials) {
    // The write's result is dropped as well, so a full disk on one path does not keep the later
    // ones from being tried.
    if (auto body = up.fetchAs(ctx, server, "", path))
      (void)putAnswer(st, serverNS, cacheKey(path, ""), *body);
  }
  const std::string userNS = id.ns();
  for (std::string_view path : kUserEssentials) {
    if (auto body = up.fetchAs(ctx, server, id.Token, path))
      (void)putAnswer(st, userNS, cacheKey(path, ""), *body);
  }
}

}  // namespace quillo::agent
