// The services the sync works on: those of a handler (passthrough/world_fixture.h)
// and the outbox, whose uploads a pass sends first. Shared by the sync's
// tests and its benchmark.
#pragma once

#include <memory>
#include <string>

#include "agent/outbox/outbox.h"
#include "agent/sync/syncer.h"
#include "passthrough/services_world.h"

namespace quillo::agent::testing {

struct SyncWorld : ServicesWorld {
  static Result<std::unique_ptr<SyncWorld>> make(const std::string& dataDir) {
    auto w = std::make_unique<SyncWorld>();
    if (auto r = w->open(dataDir); !r) return Fail(r.error());
    w->outbox = std::make_unique<Outbox>(*w->store, *w->upstream, w->log(), [] {});
    return w;
  }

  SyncServices services() { return {*cfg, *ids, *store, *idx, *upstream, *docs, *outbox, log()}; }

  std::unique_ptr<Outbox> outbox;  // what a pass sends first
};

}  // namespace quillo::agent::testing
