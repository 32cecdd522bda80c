// The services a handler of the agent builds on (settings, store, index,
// client, reachability, identities, upstream, the loaded document list),
// made on a data folder as the agent makes them, with a log kept in memory.
// Shared by the tests of the agent's subsystems and the sync's benchmark.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/passthrough/docs.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/upstream.h"
#include "base/tasks.h"
#include "http/client.h"
#include "index/index.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quillo::agent::testing {

struct ServicesWorld {
  static Result<std::unique_ptr<ServicesWorld>> make(const std::string& dataDir) {
    auto w = std::make_unique<ServicesWorld>();
    if (auto r = w->open(dataDir); !r) return Fail(r.error());
    return w;
  }

  // Makes the services on `dataDir`.
  Result<void> open(const std::string& dataDir) {
    auto k = vault::Generate();
    if (!k) return Fail(k.error());
    auto v = vault::Vault::New(*k);
    if (!v) return Fail(v.error());
    vault = std::make_unique<vault::Vault>(std::move(*v));
    auto c = loadConfig(dataDir);
    if (!c) return Fail(c.error());
    cfg = std::move(*c);
    auto st = store::Store::Open(dataDir + "/cache", *vault);
    if (!st) return Fail(st.error());
    store = std::make_unique<store::Store>(std::move(*st));
    auto ix = index::Index::New({}, index::Index::DefaultShards());
    if (!ix) return Fail(ix.error());
    idx = std::move(*ix);
    ids = loadIdents(*store);
    upstream = std::make_unique<Upstream>(client, net, *ids, background, "0.1.11");
    docs = std::make_unique<LoadedDocs>(*store, *idx, background, log());
    return Ok();
  }

  std::function<void(std::string_view)> log() {
    return [this](std::string_view m) {
      std::lock_guard lock(logMu);
      logged.emplace_back(m);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(logMu);
    return logged;
  }

  std::mutex logMu;
  std::vector<std::string> logged;
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<ConfigStore> cfg;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<index::Index> idx;
  http::Client client;
  NetState net;
  std::unique_ptr<Idents> ids;
  std::unique_ptr<Upstream> upstream;
  std::unique_ptr<LoadedDocs> docs;
  TaskGroup background;  // last: its tasks end before the services they use
};

}  // namespace quillo::agent::testing
