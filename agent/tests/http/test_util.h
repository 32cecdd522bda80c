// Helpers of the HTTP tests: a server on a loopback port chosen by the
// system, a raw client socket, and an event to wait on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"
#include "http/server.h"

namespace quillo::http::testing {

// Waits are bounded only so that a broken build fails instead of hanging.
inline constexpr std::chrono::seconds kSafety{20};

class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = kSafety) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A Server serving on 127.0.0.1 from a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : server_(std::move(h), o) {
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    listener_.emplace(std::move(*l));
    port_ = listener_->Port();
    thread_ = std::thread([this] { served_ = server_.Serve(*listener_, Context::Background()); });
  }
  ~TestServer() { Stop(std::chrono::steady_clock::now() + kSafety); }

  // Shuts down and returns Serve's result.
  Result<void> Stop(std::chrono::steady_clock::time_point deadline) {
    if (thread_.joinable()) {
      server_.Shutdown(deadline);
      thread_.join();
    }
    return served_;
  }

  std::uint16_t port() const { return port_; }
  Server& server() { return server_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  Server server_;
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Result<void> served_;
};

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
  bool complete = false;  // the framing said the answer was whole
};

// A client socket that speaks HTTP by hand.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{static_cast<time_t>(kSafety.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t k = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (k <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(k));
    }
    return true;
  }

  // Reads one answer. A connection that ends first gives what arrived, with
  // `complete` false (unless the body was delimited by the close).
  RawResponse Read(bool head = false) {
    namespace bhttp = boost::beast::http;
    std::optional<bhttp::response_parser<bhttp::string_body>> p;
    auto fresh = [&] {
      p.emplace();
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      p->skip(head);
    };
    fresh();
    RawResponse r;
    for (;;) {
      while (!buf_.empty()) {
        boost::beast::error_code ec;
        std::size_t used = p->put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, used);
        if (p->is_header_done() && p->get().result_int() / 100 == 1) {
          fresh();  // an interim answer (100 Continue): the real one follows
          continue;
        }
        if (p->is_done() || (ec && ec != bhttp::error::need_more) || used == 0) break;
      }
      if (p->is_done()) break;
      if (!Fill()) {
        boost::beast::error_code ec;
        if (p->is_header_done()) p->put_eof(ec);
        if (!ec && p->is_done()) break;
        r.status = p->is_header_done() ? p->get().result_int() : 0;
        if (p->is_header_done()) Copy(*p, r);
        return r;
      }
    }
    r.status = p->get().result_int();
    Copy(*p, r);
    r.complete = true;
    return r;
  }

  // True when the peer closes the connection (the bytes before are dropped).
  bool WaitClosed() {
    char b[4096];
    for (;;) {
      ssize_t k = ::recv(fd_, b, sizeof b, 0);
      if (k == 0) return true;
      if (k < 0) return errno == ECONNRESET;
    }
  }

  // Waits up to `d` for the peer to close; false when it did not.
  bool ClosedWithin(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return false;
    char b[4096];
    ssize_t k = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    if (k > 0) received_ += std::string(b, static_cast<std::size_t>(k));
    return k == 0 || (k < 0 && errno == ECONNRESET);
  }
  const std::string& received() const { return received_; }

 private:
  template <class P>
  static void Copy(P& p, RawResponse& r) {
    for (const auto& f : p.get()) r.headers.Add(f.name_string(), f.value());
    r.body = p.get().body();
    r.chunked = p.chunked();
  }

  bool Fill() {
    char b[16384];
    ssize_t k = ::recv(fd_, b, sizeof b, 0);
    if (k <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(k));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  std::string received_;
};

inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

}  // namespace quillo::http::testing
