#include "agent/desktop/connection_api.h"

#include <optional>
#include <string>

#include "agent/desktop/api_common.h"
#include "agent/desktop/status_api.h"
#include "agent/passthrough/cache.h"
#include "agent/passthrough/docs.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/shell_link.h"
#include "agent/services/upstream.h"
#include "agent/sync/syncer.h"
#include "http/answers.h"

namespace quillo::agent {

ConnectionAPI::ConnectionAPI(ConfigStore& cfg, Idents& ids, NetState& net, ShellLink& shell,
                             Upstream& up, const store::Store& st, LoadedDocs& docs, Syncer& sync,
                             TaskGroup& background, StatusAPI& status)
    : cfg_(cfg),
      ids_(ids),
      net_(net),
      shell_(shell),
      up_(up),
      store_(st),
      docs_(docs),
      sync_(sync),
      background_(background),
      status_(status) {}

void ConnectionAPI::handleTest(http::ResponseWriter& w, http::Request& r) {
  std::string server;
  auto body = readObject(r);
  if (!body || !ReadMember(*body, "server", server)) return fail(w, 400, "bad request");
  Json out = Json::object();
  auto norm = NormalizeServer(server);
  if (!norm) {
    out["ok"] = false;
    out["server"] = "";
    out["error"] = norm.error().Text();
    return http::writeJSON(w, 200, out);
  }
  // Only a try: nothing is saved and the reachability state stays as it is.
  auto pinged = up_.ping(r.ctx, *norm);
  out["ok"] = pinged.has_value();
  out["server"] = *norm;
  if (!pinged) out["error"] = pinged.error().Text();
  http::writeJSON(w, 200, out);
}

void ConnectionAPI::handlePrefs(http::ResponseWriter& w, http::Request& r) {
  auto body = readObject(r);
  if (!body) return fail(w, 400, "bad request");
  std::string f;
  std::int64_t mb = 0;
  if (!ReadMember(*body, "offline_files", f) || !ReadMember(*body, "max_files_mb", mb)) {
    return fail(w, 400, "bad request");
  }
  auto saved = cfg_.update([&](Config& c) {
    if (f == kOfflineAll || f == kOfflineOpened) c.OfflineFiles = f;
    if (mb > 99) c.MaxFilesMB = mb;  // 100 MiB or more; anything else leaves the cap
  });
  if (!saved) return fail(w, 500, saved.error().Text());
  if (auto id = ids_.active(saved->Server)) sync_.trimFilesSoon(background_, *id);
  sync_.kick();
  status_.writeStatus(w);
}

void ConnectionAPI::handleClear(http::ResponseWriter& w) {
  std::optional<Ident> id = activeUser(cfg_, ids_);
  if (!id) return ok(w);
  sync_.forget(*id);
  docs_.forgetAll();
  // The cached answers, the pin set, the list, the sync versions and the
  // originals; the queued uploads stay until the server has them. The
  // identity stays: the user is still signed in.
  const std::string failed = dropLocalData(store_, *id);
  sync_.measure(*id);
  // The user asked for the data to be removed: a removal that failed must
  // not answer as if it had worked.
  if (!failed.empty()) return fail(w, 500, failed);
  status_.writeStatus(w);
}

void ConnectionAPI::handleConnect(http::ResponseWriter& w, http::Request& r) {
  std::string server;
  auto body = readObject(r);
  if (!body || !ReadMember(*body, "server", server)) return fail(w, 400, "bad request");
  auto norm = NormalizeServer(server);
  if (!norm) return fail(w, 400, norm.error().Text());
  const std::string& S = *norm;
  if (auto pinged = up_.ping(r.ctx, S); !pinged) return fail(w, 502, pinged.error().Text());

  std::string old;
  auto saved = cfg_.update([&](Config& c) {
    old = c.Server;
    c.Server = S;
    c.Connected = true;
  });
  if (!saved) return fail(w, 500, saved.error().Text());

  const bool changed = S != old;
  if (changed) {
    // Only now that the new server is saved: the shell asks it for updates.
    shell_.toShell(JsonMap{{"type", "server"}, {"server", S}});
    net_.reset();
    // Stops a pass of the previous server, and waits for it, before the
    // index is emptied.
    docs_.forgetAll();
  }
  // The identities and data of the previous server stay for its return.
  if (auto id = ids_.active(S)) docs_.loadDocs(*id);
  sync_.kick();
  // Every server's web application lives on this one origin: what the old
  // one stored (its sign-in above all) must not be read by the new one. The
  // page removes the rest (session storage, its cookies) itself.
  if (changed) w.Header().Set("Clear-Site-Data", "\"storage\"");
  Json out = Json::object();
  out["changed"] = changed;
  out["server"] = S;
  http::writeJSON(w, 200, out);
}

void ConnectionAPI::handleSync(http::ResponseWriter& w) {
  sync_.kick();
  ok(w);
}

void ConnectionAPI::handleUpdate(http::ResponseWriter& w, std::string_view name) {
  shell_.toShell(JsonMap{{"type", name == "update/check" ? "update_check" : "update_install"}});
  ok(w);
}

}  // namespace quillo::agent
