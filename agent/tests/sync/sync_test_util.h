// Helpers of the sync's tests: the fake document server as a child process
// steered through its control endpoint, and an agent on a folder of the
// test's own connected to it, with one signed-in user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/passthrough/docs.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/upstream.h"
#include "agent/sync/syncer.h"
#include "base/io.h"
#include "base/json.h"
#include "base/tasks.h"
#include "http/client.h"
#include "index/index.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

extern char** environ;

namespace quillo::agent::testing {

class StringSource : public Reader {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

class SyncFake {
 public:
  SyncFake() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(QUILLO_TESTS_DIR) + "/fake_server.py";
    char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = Fd(in[1]);
    Fd stdoutFd(out[0]);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    std::string line;
    char c;
    while (::read(stdoutFd.get(), &c, 1) == 1 && c != '\n') line += c;
    if (std::sscanf(line.c_str(), "FAKE_SERVER_PORT %d", &port_) != 1) port_ = 0;
  }
  ~SyncFake() {
    stdin_ = Fd();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SyncFake(const SyncFake&) = delete;
  SyncFake& operator=(const SyncFake&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control request's JSON answer; fails the test on any other outcome.
  Json ctl(const std::string& method, const std::string& op, const Json& body = Json::object()) {
    http::ClientRequest req;
    req.method = method;
    req.url = url() + "/__control/" + op;
    StringSource src(EncodeJSON(body));
    std::string text = EncodeJSON(body);
    if (method == "POST") {
      req.body = &src;
      req.bodyLength = static_cast<std::int64_t>(text.size());
      req.headers.Set("Content-Type", "application/json");
    }
    auto w =
        client_.DoWhole(Context::Background().WithTimeout(std::chrono::seconds(30)), req, 64 << 20);
    EXPECT_TRUE(w) << op << ": " << (w ? "" : w.error().Text());
    if (!w) return Json();
    EXPECT_EQ(w->status, 200) << op << ": " << w->body;
    auto j = ParseJSON(w->body);
    return j ? *j : Json();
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

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  Fd stdin_;
  http::Client client_;
};

// The services the sync works on, on a folder of the test's own, with a log
// the test reads.
struct SyncWorld {
  explicit SyncWorld(const std::string& dataDir) {
    auto k = vault::Generate();
    EXPECT_TRUE(k);
    auto v = vault::Vault::New(*k);
    EXPECT_TRUE(v);
    vault = std::make_unique<vault::Vault>(std::move(*v));
    auto c = loadConfig(dataDir);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    cfg = std::move(*c);
    auto st = store::Store::Open(dataDir + "/cache", *vault);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    store = std::make_unique<store::Store>(std::move(*st));
    auto ix = index::Index::New();
    EXPECT_TRUE(ix);
    idx = std::move(*ix);
    ids = loadIdents(*store);
    upstream = std::make_unique<Upstream>(client, net, *ids, background, "0.1.11");
    docs = std::make_unique<LoadedDocs>(*store, *idx, background, log());
  }

  SyncServices services() { return {*cfg, *ids, *store, *idx, *upstream, *docs, log()}; }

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
    world = std::make_unique<SyncWorld>(dir.file("data"));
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
  bool storedFile(std::string_view docID) { return st().Has(filesNS(user), fileKey(docID)); }

  static inline SyncFake* fake = nullptr;
  quillo::testing::TempDir dir;
  std::unique_ptr<SyncWorld> world;
  std::string server;
  Ident user;
  std::unique_ptr<Syncer> sync;
};

}  // namespace quillo::agent::testing
