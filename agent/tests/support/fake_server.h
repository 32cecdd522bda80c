// The fake document server (fake_server.py) as a child process on a port the
// system chose. It ends when its standard input closes, so it never outlives
// the test, even one that crashes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/io.h"

extern char** environ;

namespace quillo::testing {

class FakeServerProcess {
 public:
  // Starts it and waits (bounded) for its port line; port() is 0 when it
  // did not start.
  FakeServerProcess() {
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
    std::string script = std::string(QUILLO_TESTS_DIR) + "/fake_server.py";
    char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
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
      if (::poll(&p, 1, 30000) <= 0 || ::read(stdoutFd.get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    constexpr std::string_view kPrefix = "FAKE_SERVER_PORT ";
    if (line.starts_with(kPrefix)) port_ = std::atoi(line.c_str() + kPrefix.size());
  }
  ~FakeServerProcess() {
    stdin_ = Fd();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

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
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  Fd stdin_;
};

}  // namespace quillo::testing
