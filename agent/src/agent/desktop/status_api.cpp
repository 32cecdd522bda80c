/*
 * Builds the polled status record from the services' current state and writes it as JSON. status()
 * gathers the members and leaves a null under "update" while the shell has a snapshot; writeStatus
 * then splices in the snapshot's raw text. Without an active user the per-user members keep their
 * place with null, zero or empty values.
 */
#include "agent/desktop/status_api.h"

#include <optional>
#include <utility>

#include "agent/outbox/outbox.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/pins.h"
#include "agent/services/shell_link.h"
#include "agent/sync/syncer.h"
#include "base/json_text.h"
#include "http/answers.h"
#include "index/index.h"

namespace quillo::agent {
namespace {

// The sync record of nobody: false, zeros and no optional members.
Json zeroSyncStatus() {
  // Keeps "sync" an object with numeric counts when no user is active.
  Json s = Json::object();
  s["running"] = false;
  s["done"] = 0;
  s["total"] = 0;
  s["docs"] = 0;
  s["saved"] = 0;
  s["files"] = 0;
  s["file_bytes"] = 0;
  s["data_bytes"] = 0;
  s["all_bytes"] = 0;
  return s;
}

}  // namespace

StatusAPI::StatusAPI(ConfigStore& cfg, Idents& ids, NetState& net, ShellLink& shell,
                     index::Index& idx, Pins& pins, Syncer& sync, Outbox& outbox,
                     std::string version)
    : cfg_(cfg),
      ids_(ids),
      net_(net),
      shell_(shell),
      idx_(idx),
      pins_(pins),
      sync_(sync),
      outbox_(outbox),
      version_(std::move(version)) {}

Json StatusAPI::status() {
  Config c = cfg_.get();
  // The user is looked up for the server in the same copy of the settings that is reported, so
  // "user" and "server" belong together.
  std::optional<Ident> id = ids_.active(c.Server);
  Json s = Json::object();
  s["version"] = version_;
  s["server"] = c.Server;
  s["default_server"] = defaultServer();
  s["connected"] = c.Connected;
  s["net"] = net_.snapshot().toJSON();
  if (id) {
    Json u = Json::object();
    u["email"] = id->Email;
    u["name"] = id->Name;
    u["org_name"] = id->OrgName;
    s["user"] = std::move(u);
  } else {
    s["user"] = nullptr;
  }
  s["sync"] = id ? sync_.status().toJSON() : zeroSyncStatus();
  s["offline_files"] = c.OfflineFiles;
  s["max_files_mb"] = c.MaxFilesMB;
  s["pinned"] = id ? pins_.pins(id->ns()).size() : 0;
  s["indexed"] = idx_.Count();
  // Present while the shell has sent a snapshot; writeStatus puts its text in.
  if (!shell_.updateSnapshot().empty()) s["update"] = nullptr;
  Json queued = id ? outbox_.outboxJSON(*id) : Json::array();
  // Anything but an array goes out as an empty one, so a reader can always loop over "outbox".
  s["outbox"] = queued.is_array() ? std::move(queued) : Json::array();
  return s;
}

void StatusAPI::writeStatus(http::ResponseWriter& w) {
  // The text is read before status() looks for itself, so the two can disagree. If the first
  // reading is empty and a snapshot then arrives, the record holds a null placeholder, which must
  // be erased rather than sent.
  std::string raw = shell_.updateSnapshot();
  Json s = status();
  // A snapshot that came or went between the two readings waits for the next
  // poll.
  if (raw.empty() || !s.contains("update")) {
    s.erase("update");
    return http::writeJSON(w, 200, s);
  }
  http::writeJSONText(w, 200, EncodeJSONWith(s, "update", raw));
}

}  // namespace quillo::agent
