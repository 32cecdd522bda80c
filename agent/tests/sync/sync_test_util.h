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
#include <string>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_util.h"
#include "agent/sync/syncer.h"
#include "base/io.h"
#include "base/json.h"
#include "http/client.h"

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

// One fake server for the whole test program, reset before every test; an
// agent connected to it with a signed-in user, and its sync.
class SyncFixture : public AgentFixture {
 protected:
  static void SetUpTestSuite() { fake = new SyncFake(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake->port(), 0) << "fake server did not start";
    fake->post("reset");
    AgentFixture::SetUp();
    server = fake->url();
    auto c = agent->cfg->update([&](Config& cfg) {
      cfg.Server = server;
      cfg.Connected = true;
    });
    ASSERT_TRUE(c) << c.error().Text();
    user = signIn("user-1");
    sync = std::make_unique<Syncer>(*agent);
  }

  // A user of the fake server whom the agent knows.
  Ident signIn(const std::string& userID) {
    Json made = fake->post("users", Json{{"user_id", userID}});
    std::string token = made["token"].get<std::string>();
    auto me = agent->fetch(Context::Background(), server, token, "/api/me");
    EXPECT_TRUE(me) << (me ? "" : me.error().Text());
    auto id = agent->ids->learn(server, token, me ? *me : "");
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
    auto c = agent->cfg->update([&](Config& cfg) {
      cfg.OfflineFiles = std::string(mode);
      cfg.MaxFilesMB = maxMB;
    });
    ASSERT_TRUE(c) << c.error().Text();
  }

  bool stored(std::string_view key) { return agent->store.Has(user.ns(), key); }
  bool storedFile(std::string_view docID) {
    return agent->store.Has(filesNS(user), fileKey(docID));
  }

  static inline SyncFake* fake = nullptr;
  std::string server;
  Ident user;
  std::unique_ptr<Syncer> sync;
};

}  // namespace quillo::agent::testing
