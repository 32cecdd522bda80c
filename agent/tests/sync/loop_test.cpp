// The sync loop: when passes run, what the status shows meanwhile, and how a
// pass ends when its user's data is forgotten or the agent stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sync/sync_test_util.h"

namespace quillo::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

class SyncLoop : public SyncFixture {
 protected:
  void TearDown() override { stopLoop(); }

  void startLoop() {
    loop = std::thread([this] { sync->run(stop); });
  }
  void stopLoop() {
    stop.Cancel();
    fake->post("release");
    if (loop.joinable()) loop.join();
  }
  // Holds the next `times` list requests until released.
  void holdList(int times = 1) {
    fake->rule({{"path", "/api/documents"}, {"hold", true}, {"times", times}});
  }
  // Waits (bounded) until the status satisfies `pred`.
  template <typename Pred>
  bool waitStatus(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred(sync->status())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The pass that asked for list page `n` has ended well: its last request
  // (the last essential) is answered and the status has a newer success.
  bool passEnded(int n) {
    Time before = lastOK;
    bool ok = fake->waitFor("/api/oracle/history", n) &&
              waitStatus([&](const SyncStatus& s) { return !s.Running && s.LastOK > before; });
    lastOK = sync->status().LastOK;
    return ok;
  }
  std::vector<std::string> syncLines() {
    std::vector<std::string> out;
    for (const auto& l : world->lines()) {
      if (l.starts_with("sync: ")) out.push_back(l);
    }
    return out;
  }
  bool noMoreLists(int n) {
    return fake->ctl("GET", "wait?path=/api/documents&count=" + std::to_string(n) +
                                "&timeout=1")["ok"] == false;
  }

  Context stop = Context::Background().WithCancel();
  std::thread loop;
  Time lastOK;
};

// At start the status shows the stored list and sizes while the first pass
// is still waiting for the server.
TEST_F(SyncLoop, StatusFromStoredDataBeforeTheFirstPassEnds) {
  seed(5, {{"size", 1000}});
  setFiles(kOfflineAll);
  ASSERT_TRUE(pass());
  lastOK = sync->status().LastOK;
  // A fresh start: a new sync and no loaded list.
  sync = std::make_unique<Syncer>(world->services());
  world->docs->forget(user.ns());
  holdList();
  startLoop();
  ASSERT_TRUE(fake->waitFor("/api/documents", 2));
  SyncStatus s = sync->status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Phase, "list");
  EXPECT_EQ(s.Docs, 5);
  EXPECT_EQ(s.Saved, 5);
  EXPECT_EQ(s.Files, 5);
  EXPECT_GT(s.FileBytes, 5000);
  EXPECT_GT(s.DataBytes, 0);
  fake->post("release");
  EXPECT_TRUE(passEnded(2));
}

// Five kicks while a pass runs make exactly one more pass; so does the
// server coming back.
TEST_F(SyncLoop, WakeUpsCollapse) {
  seed(2);
  holdList();
  startLoop();
  ASSERT_TRUE(fake->waitFor("/api/documents", 1));
  for (int i = 0; i < 5; ++i) sync->kick();
  fake->post("release");
  ASSERT_TRUE(passEnded(2));
  EXPECT_TRUE(noMoreLists(3));

  world->upstream->net().fail(Error("unreachable"));
  world->upstream->net().ok();
  ASSERT_TRUE(passEnded(3));
  EXPECT_TRUE(noMoreLists(4));
  EXPECT_TRUE(syncLines().empty());
}

// Forgetting another user resets the status and lets the pass go on; the
// pass then fills the reset status.
TEST_F(SyncLoop, ForgetOtherUserKeepsThePass) {
  seed(3);
  Ident other = signIn("user-2");
  ASSERT_TRUE(world->ids->lookup(user.Token));
  // The active identity is the one used last: make it user-1 again.
  user = signIn("user-1");
  ASSERT_TRUE(pass());
  lastOK = sync->status().LastOK;
  holdList();
  startLoop();
  ASSERT_TRUE(fake->waitFor("/api/documents", 2));
  sync->forget(other);
  EXPECT_EQ(sync->status(), SyncStatus{});
  fake->post("release");
  ASSERT_TRUE(passEnded(2));
  SyncStatus s = sync->status();
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.LastOK.IsZero());
  EXPECT_EQ(s.Docs, 3);
}

// Forgetting the user of the running pass cancels it at its request and
// returns once the pass has ended: nothing of it lands afterwards.
TEST_F(SyncLoop, ForgetCancelsThePassOfItsUser) {
  seed(3);
  holdList();
  startLoop();
  ASSERT_TRUE(fake->waitFor("/api/documents", 1));
  sync->forget(user);
  SyncStatus s = sync->status();
  EXPECT_FALSE(s.Running);
  EXPECT_THAT(s.LastError, EndsWith("context canceled"));
  EXPECT_EQ(fake->count("/api/documents/", true), 0u);
  EXPECT_FALSE(stored(kListKey));
  // The loop logs the pass's end after the pass has returned.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (syncLines().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_THAT(syncLines(), ElementsAre(EndsWith("context canceled")));
}

// A stopping agent ends the pass at its request, and says nothing of it.
TEST_F(SyncLoop, StopEndsThePassQuietly) {
  seed(3);
  holdList();
  startLoop();
  ASSERT_TRUE(fake->waitFor("/api/documents", 1));
  stop.Cancel();
  loop.join();
  EXPECT_THAT(sync->status().LastError, EndsWith("context canceled"));
  EXPECT_TRUE(syncLines().empty());
  EXPECT_FALSE(stored(kListKey));
}

}  // namespace
}  // namespace quillo::agent::testing
