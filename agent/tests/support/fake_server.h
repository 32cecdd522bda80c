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
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "http/client.h"

extern char** environ;

namespace quillo::testing {

// A request body read from a text.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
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

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  Fd stdin_;
  http::Client client_;
};

// The name the process-level tests use.
using FakeServerProcess = FakeServer;

}  // namespace quillo::testing
