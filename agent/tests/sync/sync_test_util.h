// Helpers of the sync's tests: the fake document server as a child process
// steered through its control endpoint, and an agent on a folder of the
// test's own connected to it, with one signed-in user.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/sync/syncer.h"
#include "base/io.h"
#include "base/json.h"
#include "base/tasks.h"
#include "http/client.h"
#include "index/index.h"
#include "store/store.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "sync/sync_world.h"
#include "vault/vault.h"

namespace quillo::agent::testing {

// The fake server with the control calls the sync's tests make; a control
// call that fails fails the test.
class SyncFake : public quillo::testing::FakeServer {
 public:
  SyncFake() : FakeServer(std::string(QUILLO_TESTS_DIR) + "/fake_server.py") {}

  Json ctl(const std::string& method, const std::string& op, const Json& body = Json::object()) {
    auto r = control(method, op, EncodeJSON(body));
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Text());
    return r ? *r : Json();
  }
  Json post(const std::string& op, const Json& body = Json::object()) {
    return ctl("POST", op, body);
  }
  void rule(const Json& r) { post("rules", r); }
  // The logged requests to `path` (with prefix: every path under it).
  Json requests(const std::string& path, bool prefix = false) {
    return ctl("GET", "requests?bodies=0&path=" + path + (prefix ? "&prefix=1" : ""))["requests"];
  }
  std::size_t count(const std::string& path, bool prefix = false) {
    return requests(path, prefix).size();
  }
  // Waits until `n` requests to `path` are logged.
  bool waitFor(const std::string& path, int n) {
    return ctl("GET", "wait?path=" + path + "&count=" + std::to_string(n) + "&timeout=20")["ok"] ==
           true;
  }
};

// One fake server for the whole test program, reset before every test; the
// sync's services connected to it with a signed-in user, and the sync.
class SyncFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new SyncFake(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake->port(), 0) << "fake server did not start";
    fake->post("reset");
    auto w = SyncWorld::make(dir.file("data"));
    ASSERT_TRUE(w) << w.error().Text();
    world = std::move(*w);
    server = fake->url();
    auto c = world->cfg->update([&](Config& cfg) {
      cfg.Server = server;
      cfg.Connected = true;
    });
    ASSERT_TRUE(c) << c.error().Text();
    user = signIn("user-1");
    sync = std::make_unique<Syncer>(world->services());
  }
  void TearDown() override {
    sync.reset();
    world->background.wait();
  }

  // A user of the fake server whom the agent knows.
  Ident signIn(const std::string& userID) {
    Json made = fake->post("users", Json{{"user_id", userID}});
    std::string token = made["token"].get<std::string>();
    auto me = world->upstream->fetch(Context::Background(), server, token, "/api/me");
    EXPECT_TRUE(me) << (me ? "" : me.error().Text());
    auto id = world->ids->learn(server, token, me ? *me : "");
    EXPECT_TRUE(id);
    return id ? *id : Ident{};
  }

  // Seeds `n` documents "<prefix>-000001"...; more members from `spec`.
  Json seed(int n, Json spec = Json::object(), const std::string& prefix = "doc") {
    spec["count"] = n;
    spec["id_prefix"] = prefix;
    return fake->post("documents", spec)["documents"];
  }

  Result<void> pass() { return sync->pass(Context::Background()); }

  void setFiles(std::string_view mode, std::int64_t maxMB = kDefaultMaxFilesMB) {
    auto c = world->cfg->update([&](Config& cfg) {
      cfg.OfflineFiles = std::string(mode);
      cfg.MaxFilesMB = maxMB;
    });
    ASSERT_TRUE(c) << c.error().Text();
  }

  const store::Store& st() { return *world->store; }
  index::Index& idx() { return *world->idx; }
  bool stored(std::string_view key) { return st().Has(user.ns(), key); }
  bool storedFile(std::string_view docID) { return st().Has(filesNamespace(user), fileKey(docID)); }

  static inline SyncFake* fake = nullptr;
  quillo::testing::TempDir dir;
  std::unique_ptr<SyncWorld> world;
  std::string server;
  Ident user;
  std::unique_ptr<Syncer> sync;
};

}  // namespace quillo::agent::testing
