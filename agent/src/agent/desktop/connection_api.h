// The desktop API's calls about the connection and the offline copy as a
// whole: "test" and "connect" (the server), "prefs" (what is kept offline),
// "sync" and "clear", and the shell's "update/check" and "update/install".
#pragma once

#include <string_view>

#include "http/server.h"

namespace quillo::store {
class Store;
}
namespace quillo {
class TaskGroup;
}

namespace quillo::agent {

class ConfigStore;
class Idents;
class NetState;
class ShellLink;
class Upstream;
class LoadedDocs;
class Syncer;
class StatusAPI;

// Safe for any thread; the services given outlive it. `status` answers the
// calls that answer with the status record.
class ConnectionAPI {
 public:
  ConnectionAPI(ConfigStore& cfg, Idents& ids, NetState& net, ShellLink& shell, Upstream& up,
                const store::Store& st, LoadedDocs& docs, Syncer& sync, TaskGroup& background,
                StatusAPI& status);

  void handleTest(http::ResponseWriter& w, http::Request& r);
  void handleConnect(http::ResponseWriter& w, http::Request& r);
  void handlePrefs(http::ResponseWriter& w, http::Request& r);
  void handleClear(http::ResponseWriter& w);
  // Wakes the sync loop.
  void handleSync(http::ResponseWriter& w);
  // "update/check" or "update/install": passed on to the shell.
  void handleUpdate(http::ResponseWriter& w, std::string_view name);

 private:
  ConfigStore& cfg_;
  Idents& ids_;
  NetState& net_;
  ShellLink& shell_;
  Upstream& up_;
  const store::Store& store_;
  LoadedDocs& docs_;
  Syncer& sync_;
  TaskGroup& background_;
  StatusAPI& status_;
};

}  // namespace quillo::agent
