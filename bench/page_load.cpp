// One page load as a browser makes it: every path of a list fetched once,
// over a few keep-alive connections at once (WebKit opens 6 per host). Prints
// the milliseconds from the first connect to the last byte, which leave out
// the program's own start (curl's takes longer than the load it would time).
//
//   page_load PORT CONNECTIONS PATHS-FILE [HEADER]
//
// Fails (status 1, a line on standard error) on anything but a 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> failed{false};

void fail(const std::string& what) {
  if (!failed.exchange(true)) std::fprintf(stderr, "page_load: %s\n", what.c_str());
}

// A connection's reads, buffered.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  bool send(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      ssize_t k = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<std::size_t>(k);
    }
    return true;
  }

  // One line without its CRLF.
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      if (!fill()) return false;
      char c = buf_[pos_++];
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out += c;
      if (out.size() > 64 * 1024) return false;
    }
  }

  // Reads and drops n bytes.
  bool skip(std::size_t n) {
    while (n > 0) {
      if (!fill()) return false;
      std::size_t k = std::min(n, end_ - pos_);
      pos_ += k;
      n -= k;
    }
    return true;
  }

  // One answer: its status line, headers and body (Content-Length or chunked).
  bool answer(const std::string& path) {
    std::string l;
    if (!line(l)) return false;
    if (l.rfind("HTTP/1.1 200", 0) != 0) {
      fail(path + ": " + l);
      return false;
    }
    long long length = -1;
    bool chunked = false;
    for (;;) {
      if (!line(l)) return false;
      if (l.empty()) break;
      std::string name = l.substr(0, l.find(':'));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = l.substr(l.find(':') + 1);
      if (name == "content-length") length = std::atoll(value.c_str());
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    }
    if (!chunked) return length >= 0 && skip(static_cast<std::size_t>(length));
    for (;;) {
      if (!line(l)) return false;
      std::size_t n = std::strtoull(l.c_str(), nullptr, 16);
      if (n == 0) {
        do {
          if (!line(l)) return false;
        } while (!l.empty());
        return true;
      }
      if (!skip(n + 2)) return false;
    }
  }

 private:
  bool fill() {
    if (pos_ < end_) return true;
    ssize_t k = ::recv(fd_, buf_, sizeof buf_, 0);
    if (k <= 0) return false;
    pos_ = 0;
    end_ = static_cast<std::size_t>(k);
    return true;
  }

  int fd_;
  bool ok_ = false;
  char buf_[256 * 1024];
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: page_load PORT CONNECTIONS PATHS-FILE [HEADER]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int conns = std::atoi(argv[2]);
  const std::string header = argc > 4 ? std::string(argv[4]) + "\r\n" : "";
  std::vector<std::string> paths;
  std::ifstream in(argv[3]);
  for (std::string p; std::getline(in, p);) {
    if (!p.empty()) paths.push_back(p);
  }
  std::atomic<std::size_t> next{0};
  auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      auto c = std::make_unique<Conn>(port);
      if (!c->ok()) return fail("connect");
      for (std::size_t j; (j = next.fetch_add(1)) < paths.size() && !failed;) {
        const std::string& p = paths[j];
        if (!c->send("GET " + p + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                     header + "\r\n") ||
            !c->answer(p)) {
          return fail(p + ": the connection ended");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (failed) return 1;
  std::printf("%.2f\n", ms);
  return 0;
}
