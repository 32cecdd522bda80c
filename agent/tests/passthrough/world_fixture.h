// A fixture that connects the services of a `World` (ServicesWorld, or one
// that extends it) to the fake document server with one signed-in user.
// Shared by the tests of the pass-through, the outbox, the sync and the
// desktop API (each links only its own library).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent/services/cache_layout.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "base/json.h"
#include "passthrough/services_world.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace quillo::agent::testing {

// The fake server with the control calls the tests make; a control call that
// fails fails the test.
class DocServerFake : public quillo::testing::FakeServer {
 public:
  DocServerFake() : FakeServer(std::string(QUILLO_TESTS_DIR) + "/fake_server.py") {}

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
// services of a `World` (ServicesWorld or one that extends it) connected to it
// with a signed-in user.
template <class World>
class WorldFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new DocServerFake(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake->port(), 0) << "fake server did not start";
    fake->post("reset");
    auto w = World::make(dir.file("data"));
    ASSERT_TRUE(w) << w.error().Text();
    world = std::move(*w);
    server = fake->url();
    auto c = world->cfg->update([&](Config& cfg) {
      cfg.Server = server;
      cfg.Connected = true;
    });
    ASSERT_TRUE(c) << c.error().Text();
    user = signIn("user-1");
  }
  void TearDown() override {
    if (world) world->background.wait();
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

  // Takes the server to be unreachable, as after a failed attempt just now.
  void goOffline() { world->net.fail(Error("connection refused")); }

  // A POST of `body` to `path` as the signed-in user's window sends it.
  http::Request post(std::string_view path, std::string body, std::string type) {
    http::Request r;
    r.method = "POST";
    r.path = r.rawPath = r.target = std::string(path);
    r.headers.Set("Content-Type", type);
    r.headers.Set("Authorization", "Bearer " + user.Token);
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.SetBody(std::make_unique<quillo::testing::StringReader>(std::move(body)));
    return r;
  }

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

  static inline DocServerFake* fake = nullptr;
  quillo::testing::TempDir dir;
  std::unique_ptr<World> world;
  std::string server;
  Ident user;
};

}  // namespace quillo::agent::testing
