// Helpers of the sync's tests: the services of the sync (sync_world.h)
// connected to the fake document server with one signed-in user, and the
// sync on them.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "agent/sync/syncer.h"
#include "passthrough/world_fixture.h"
#include "sync/sync_world.h"

namespace quillo::agent::testing {

using SyncFake = DocServerFake;

class SyncFixture : public WorldFixture<SyncWorld> {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    if (HasFatalFailure()) return;
    sync = std::make_unique<Syncer>(world->services());
  }
  void TearDown() override {
    sync.reset();
    WorldFixture::TearDown();
  }

  Result<void> pass() { return sync->pass(Context::Background()); }

  std::unique_ptr<Syncer> sync;
};

}  // namespace quillo::agent::testing
