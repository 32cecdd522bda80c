// A change of server or of user while a pass runs: the pass stops before the
// index is emptied, and nothing of the previous user reaches the index or
// the loaded list afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agent/passthrough/docs.h"
#include "sync/sync_test_util.h"

namespace quillo::agent::testing {
namespace {

class SyncSwitch : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // As the agent wires them: a change of user stops the pass of another.
    sync.reset();
    world->docs =
        std::make_unique<LoadedDocs>(*world->store, *world->idx, world->background, world->log(),
                                     [this](std::string_view keepNs) { sync->stopOthers(keepNs); });
    sync = std::make_unique<Syncer>(world->services());
  }

  // Starts a pass that waits at the server for the details of `held`.
  std::future<Result<void>> passHeldAt(const std::string& held) {
    fake->rule({{"path", detailsKey(held)}, {"hold", true}, {"times", 1}});
    auto running = std::async(std::launch::async, [this] { return pass(); });
    EXPECT_TRUE(fake->waitFor(detailsKey(held), 1));
    return running;
  }
};

TEST_F(SyncSwitch, ConnectingElsewhereStopsThePassBeforeTheIndexIsEmptied) {
  Json made = seed(6);
  auto running = passHeldAt(made[5]["id"]);
  // What "connect" does with another server.
  ASSERT_TRUE(world->cfg->update([](Config& c) { c.Server = "http://127.0.0.1:1"; }));
  world->docs->forgetAll();
  const bool ended = running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  fake->post("release");
  EXPECT_TRUE(ended) << "the pass ran on after the index was emptied";
  EXPECT_FALSE(running.get());
  EXPECT_EQ(idx().Count(), 0);
  EXPECT_EQ(world->docs->docsFor(user), nullptr);
}

TEST_F(SyncSwitch, AnotherUserStopsThePassAndSearchesOnlyTheirOwnDocuments) {
  Json made = seed(6, Json{{"text", "common words here"}});
  ASSERT_TRUE(pass());
  ASSERT_TRUE(world->docs->search(user, "common", 10));
  EXPECT_EQ(world->docs->search(user, "common", 10)->size(), 6u);

  fake->post("documents", Json{{"id", "doc-new-0001"}, {"text", "common words here"}});
  auto running = passHeldAt("doc-new-0001");
  Ident other = signIn("user-2");
  world->docs->loadDocs(other);
  const bool ended = running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  fake->post("release");
  EXPECT_TRUE(ended) << "the pass of the previous user ran on";
  (void)running.get();
  world->background.wait();
  // The index holds the new user's documents only (none), and answers
  // nobody else.
  EXPECT_EQ(idx().Count(), 0);
  auto mine = world->docs->search(other, "common", 10);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  EXPECT_FALSE(world->docs->search(user, "common", 10));
}

}  // namespace
}  // namespace quillo::agent::testing
