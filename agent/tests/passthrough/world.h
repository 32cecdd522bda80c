// The services a handler of the agent builds on (settings, store, index,
// client, reachability, identities, upstream, the loaded document list),
// made on a data folder as the agent makes them, with a log kept in memory;
// and a fixture that connects them to the fake document server with one
// signed-in user. Shared by the tests of the pass-through, the outbox, the
// sync and the desktop API (each links only its own library).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/passthrough/docs.h"
#include "agent/services/cache_layout.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/upstream.h"
#include "base/json.h"
#include "base/tasks.h"
#include "http/client.h"
#include "index/index.h"
#include "store/store.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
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
    auto ix = index::Index::New();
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
