// The fake document server (tests/fake_server.py) as a child process on a
// port the system chose, and its control endpoint. The child ends when its
// standard input closes, so a test that dies never leaves it behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "http/client.h"
#include "support/string_reader.h"

extern char** environ;

namespace quillo::testing {

#ifdef QUILLO_TESTS_DIR
inline std::string fakeServerScript() { return std::string(QUILLO_TESTS_DIR) + "/fake_server.py"; }
#endif

class FakeServer {
 public:
  // `script` is the path of fake_server.py. Waits (bounded) for its port
  // line; port() is 0 when it did not start.
#ifdef QUILLO_TESTS_DIR
  FakeServer() : FakeServer(fakeServerScript()) {}
#endif
  explicit FakeServer(const std::string& script) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = script;
    char* argv[] = {const_cast<char*>("python3"), path.data(), nullptr};
    int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ);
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
    for (;;) {
      pollfd p{stdoutFd.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0 || ::read(stdoutFd.get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    if (std::sscanf(line.c_str(), "FAKE_SERVER_PORT %d", &port_) != 1) port_ = 0;
  }
  ~FakeServer() {
    stdin_ = Fd();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Closes its input, as a finished test does, and waits for it: its exit
  // status (-1 when it did not end by itself).
  int stop() {
    stdin_ = Fd();
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control request ("POST" with a JSON body, or "GET" with the query in
  // `op`); its JSON answer, or an error for no answer or a status other
  // than 200.
  Result<Json> control(const std::string& method, const std::string& op,
                       const std::string& body = "{}") {
    http::ClientRequest req;
    req.method = method;
    req.url = url() + "/__control/" + op;
    StringReader r(body);
    if (method == "POST") {
      req.body = &r;
      req.bodyLength = static_cast<std::int64_t>(body.size());
      req.headers.Set("Content-Type", "application/json");
    }
    auto w = client_.DoWhole(Context::Background().WithTimeout(std::chrono::seconds(60)), req,
                             std::size_t{1} << 30);
    if (!w) return Fail(w.error());
    if (w->status != 200) {
      return Fail("control " + op + ": status " + std::to_string(w->status) + ": " + w->body);
    }
    return ParseJSON(w->body);
  }

  // The steps of the tests that steer it. Each is a control request whose
  // failure goes to `onFailure` (a test sets it to fail itself), after which
  // it goes on with null JSON.
  std::function<void(const std::string&)> onFailure = [](const std::string& e) {
    std::fprintf(stderr, "fake server: %s\n", e.c_str());
  };
  Json ctl(std::string_view method, std::string_view op, const Json& body = Json::object()) {
    auto r = control(std::string(method), std::string(op), method == "GET" ? "" : EncodeJSON(body));
    if (!r) {
      onFailure(std::string(op) + ": " + r.error().Text());
      return Json();
    }
    return *r;
  }
  // A user the server knows, with its password "pw-<id>"; `extra` adds to its record.
  Json user(const std::string& id, Json extra = Json::object()) {
    Json record{{"user_id", id},
                {"org_id", "org-1"},
                {"email", id + "@example.com"},
                {"password", "pw-" + id}};
    for (auto& [k, v] : extra.items()) record[k] = v;
    return ctl("POST", "users", record);
  }
  void rule(const Json& r) { ctl("POST", "rules", r); }
  void down() { ctl("POST", "down"); }
  void up() { ctl("POST", "up"); }
  // The logged requests to `path`, and those whose path begins with `prefix`.
  Json requests(const std::string& path) {
    return ctl("GET", "requests?bodies=0&path=" + path)["requests"];
  }
  Json requestsBelow(const std::string& prefix) {
    return ctl("GET", "requests?bodies=0&prefix=1&path=" + prefix)["requests"];
  }
  // Waits (the server bounds it) until `count` requests under `prefix` are logged.
  bool wait(const std::string& prefix, int count, int seconds = 15) {
    return ctl("GET", "wait?prefix=1&path=" + prefix + "&count=" + std::to_string(count) +
                          "&timeout=" + std::to_string(seconds))
        .value("ok", false);
  }
  std::string address() const { return url(); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  Fd stdin_;
  http::Client client_;
};

// The name the process-level tests use.
using FakeServerProcess = FakeServer;

}  // namespace quillo::testing
