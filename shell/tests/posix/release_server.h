// A release server for the updater's tests: HTTP/1.1 on 127.0.0.1 on a port
// the system chose, each answer scripted by path:
// status, body, with or without Content-Length, sent in pieces with pauses
// (a slow server), cut after some bytes, or stalled.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dial.h"

namespace quillo::testing {

class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool with_length = true;
    std::size_t piece = 0;                 // >0: send the body in pieces of this size...
    std::chrono::milliseconds pause{0};    // ...with this pause before each
    std::optional<std::size_t> cut_after;  // close after this many body bytes
    std::chrono::milliseconds stall{0};    // wait this long before the body
  };
  struct Request {
    std::string path;
    std::string accept;
  };

  ReleaseServer() {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Ends the accept of serve(); the socket closes with fd_ after it.
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A thread per connection, so a stalled answer holds up no other.
      connections_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  // Waits `d` unless the server stops; false when it stops.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  static bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    std::string accept;
    if (auto at = head.find("\r\nAccept: "); at != std::string::npos) {
      at += 10;
      accept = head.substr(at, head.find("\r\n", at) - at);
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({path, accept});
      auto it = answers_.find(path);
      if (it == answers_.end()) {
        a.status = 404;
        a.body = "not found";
      } else {
        a = it->second;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (a.status != 204) out += "Content-Type: " + a.content_type + "\r\n";
    if (a.with_length && a.status != 204)
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n";
    if (!send_all(c, out)) return;
    if (a.stall.count() > 0 && !wait(a.stall)) return;
    std::string_view body = a.body;
    if (a.cut_after && *a.cut_after < body.size()) body = body.substr(0, *a.cut_after);
    std::size_t piece = a.piece ? a.piece : body.size();
    while (!body.empty()) {
      if (a.pause.count() > 0 && !wait(a.pause)) return;
      std::size_t n = std::min(piece, body.size());
      if (!send_all(c, body.substr(0, n))) return;
      body.remove_prefix(n);
    }
  }

  Fd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace quillo::testing
