// The services the sync works on, built on a data folder as the agent builds
// them, with a log kept in memory. Shared by the sync's tests and its
// benchmark.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/outbox/outbox.h"
#include "agent/passthrough/docs.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/upstream.h"
#include "agent/sync/syncer.h"
#include "base/tasks.h"
#include "http/client.h"
#include "index/index.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quillo::agent::testing {

struct SyncWorld {
  static Result<std::unique_ptr<SyncWorld>> make(const std::string& dataDir) {
    auto w = std::make_unique<SyncWorld>();
    auto k = vault::Generate();
    if (!k) return Fail(k.error());
    auto v = vault::Vault::New(*k);
    if (!v) return Fail(v.error());
    w->vault = std::make_unique<vault::Vault>(std::move(*v));
    auto c = loadConfig(dataDir);
    if (!c) return Fail(c.error());
    w->cfg = std::move(*c);
    auto st = store::Store::Open(dataDir + "/cache", *w->vault);
    if (!st) return Fail(st.error());
    w->store = std::make_unique<store::Store>(std::move(*st));
    auto ix = index::Index::New();
    if (!ix) return Fail(ix.error());
    w->idx = std::move(*ix);
    w->ids = loadIdents(*w->store);
    w->upstream = std::make_unique<Upstream>(w->client, w->net, *w->ids, w->background, "0.1.11");
    w->docs = std::make_unique<LoadedDocs>(*w->store, *w->idx, w->background, w->log());
    w->outbox = std::make_unique<Outbox>(*w->store, *w->upstream, w->log(), [] {});
    return w;
  }

  SyncServices services() { return {*cfg, *ids, *store, *idx, *upstream, *docs, *outbox, log()}; }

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
  std::unique_ptr<Outbox> outbox;  // what a pass sends first
  TaskGroup background;            // last: its tasks end before the services they use
};

}  // namespace quillo::agent::testing
