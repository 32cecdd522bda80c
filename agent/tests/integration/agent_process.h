// Helpers of the integration tests: the real quillo-agent started with pipes
// for its three streams, and a raw HTTP client over a socket so that a test
// sets Host, Origin and Cookie exactly as a hostile page might.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/io.h"
#include "base/json.h"
#include "support/dial.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillo::agent::testing {

// Waits are bounded only so that a fault fails the test instead of hanging it.
inline constexpr int kSafetyMs = 20000;

using ScopedDir = quillo::testing::TempDir;

struct SpawnOptions {
  std::string program = QUILLO_AGENT_BIN;  // another program with the same pipes
  // How long a read of standard output may wait; a busy machine can take
  // long to start an interpreter.
  int outputWaitMs = kSafetyMs;
  std::string cwd;                    // empty: the test's own
  std::vector<std::string> unsetEnv;  // variables the agent must not see
};

class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const SpawnOptions& o = {})
      : outputWaitMs_(o.outputWaitMs) {
    // Writing to an agent that has stopped must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

    std::vector<std::string> argStore{o.program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      bool drop = false;
      for (const auto& name : o.unsetEnv) {
        drop = drop || std::string_view(*e).starts_with(name + "=");
      }
      if (!drop) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, o.program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = Fd(in[1]);
    stdout_ = Fd(out[0]);
    errFd_ = Fd(err[0]);
    errThread_ = std::thread([this] { collectStderr(); });
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (errThread_.joinable()) errThread_.join();
  }

  pid_t pid() const { return pid_; }

  void write(std::string_view s) {
    while (!s.empty()) {
      ssize_t k = ::write(stdin_.get(), s.data(), s.size());
      if (k <= 0) return;  // the agent has gone
      s.remove_prefix(static_cast<std::size_t>(k));
    }
  }
  void closeStdin() { (void)stdin_.Close(); }
  void closeStdout() { (void)stdout_.Close(); }

  // The next line of standard output without its line feed; none at the end.
  std::optional<std::string> readLine() {
    for (;;) {
      auto nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) {
        if (outBuf_.empty()) return std::nullopt;
        std::string rest = std::move(outBuf_);
        outBuf_.clear();
        return rest;
      }
    }
  }
  // Everything left on standard output until the agent closes it.
  std::vector<std::string> readLinesToEnd() {
    std::vector<std::string> lines;
    while (auto l = readLine()) lines.push_back(*l);
    return lines;
  }

  // The ready line's object; fails the test when the first line is no ready line.
  Json readReady() {
    auto line = readLine();
    EXPECT_TRUE(line) << "no ready line; log:\n" << stderrText();
    if (!line) return Json();
    EXPECT_TRUE(line->starts_with("QUILLO_AGENT_READY ")) << *line;
    auto j = ParseJSON(std::string_view(*line).substr(std::min<std::size_t>(19, line->size())));
    EXPECT_TRUE(j) << *line;
    return j ? *j : Json();
  }

  // The exit status, or 128 + the signal that ended it.
  int wait() {
    if (status_) return *status_;
    // Bounded: a process that does not end is killed and reported. A pidfd
    // becomes readable when the process exits.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, kSafetyMs) <= 0) {
        ADD_FAILURE() << "agent did not exit";
        ::kill(pid_, SIGKILL);
      }
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  std::string stderrText() {
    std::lock_guard lock(errMu_);
    return err_;
  }
  // Waits until standard error holds `needle` (or has ended); its text then.
  std::string waitStderr(std::string_view needle) {
    return waitStderrFor([&](const std::string& t) { return t.find(needle) != std::string::npos; });
  }
  // All of standard error, once the agent has closed it.
  std::string stderrToEnd() {
    return waitStderrFor([](const std::string&) { return false; });
  }
  template <typename Pred>
  std::string waitStderrFor(Pred done) {
    std::unique_lock lock(errMu_);
    errCv_.wait_for(lock, std::chrono::milliseconds(kSafetyMs),
                    [&] { return errDone_ || done(err_); });
    return err_;
  }

 private:
  bool fill() {
    pollfd p{stdout_.get(), POLLIN, 0};
    if (::poll(&p, 1, outputWaitMs_) <= 0) {
      ADD_FAILURE() << "no output from the agent";
      return false;
    }
    char buf[65536];
    ssize_t k = ::read(stdout_.get(), buf, sizeof buf);
    if (k <= 0) return false;
    outBuf_.append(buf, static_cast<std::size_t>(k));
    return true;
  }

  void collectStderr() {
    char buf[4096];
    for (;;) {
      ssize_t k = ::read(errFd_.get(), buf, sizeof buf);
      std::lock_guard lock(errMu_);
      if (k <= 0) {
        errDone_ = true;
        errCv_.notify_all();
        return;
      }
      err_.append(buf, static_cast<std::size_t>(k));
      errCv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int outputWaitMs_ = kSafetyMs;
  Fd stdin_, stdout_, errFd_;
  std::string outBuf_;
  std::optional<int> status_;
  std::mutex errMu_;
  std::condition_variable errCv_;
  std::string err_;
  bool errDone_ = false;
  std::thread errThread_;
};

// ---- raw HTTP ----

using quillo::testing::dial;

inline bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t k = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (k <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

struct Response {
  int status = 0;                                   // 0: no answer
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Reads one answer from a connection.
inline Response readResponse(int fd, bool head = false) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> p;
  p.skip(head);
  p.body_limit(64 << 20);
  Response out;
  std::string pending;  // received, not yet taken by the parser
  char buf[16384];
  while (!p.is_done()) {
    boost::beast::error_code ec;
    if (!pending.empty()) {
      std::size_t used = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) return out;
      if (p.is_done()) break;
      if (used > 0 && !ec && !pending.empty()) continue;
    }
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, kSafetyMs) <= 0) return out;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) {
      if (!p.got_some()) return out;  // closed before any answer
      p.put_eof(ec);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(k));
  }
  if (!p.is_header_done()) return out;
  auto& m = p.get();
  out.status = static_cast<int>(m.result_int());
  for (const auto& f : m) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(name, std::string(f.value()));
  }
  out.body = m.body();
  return out;
}

// One request on a connection of its own. `headers` are "Name: value" lines;
// Host is "127.0.0.1:<port>" unless given.
inline Response request(int port, std::string_view method, std::string_view target,
                        std::vector<std::string> headers = {}, std::string_view body = {}) {
  bool hasHost = false;
  for (const auto& h : headers) hasHost = hasHost || h.rfind("Host:", 0) == 0;
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  Fd c = dial(port);
  if (!sendAll(c.get(), req)) return {};
  return readResponse(c.get(), method == "HEAD");
}

// The value of the session cookie that an answer sets.
inline std::string sessionOf(const Response& r) {
  std::string sc = r.header("set-cookie");
  auto eq = sc.find('=');
  auto semi = sc.find(';');
  if (eq == std::string::npos) return "";
  return sc.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
}

}  // namespace quillo::agent::testing
