// Fuzzes the agent's HTTP server with whole client byte streams: request
// lines, headers up to the 1 MiB limit, bodies of either framing, trailers,
// pipelined requests. Each input goes over a real loopback connection to one
// Server with the agent's limits, so parsing, body reading and the read-away
// of unread bodies run as they do in the agent. Built by CMake (see
// cmake/fuzz.cmake); its corpus holds seeds of each framing and two with fields
// just under the field container's 64 KiB limit (with them, a server that let
// the container's exception out fell within 100 runs). By hand:
//
//   build/fuzz/agent/fuzz/http_request_fuzz -max_len=200000 -len_control=0 -detect_leaks=0 \
//     -max_total_time=600 /tmp/http-corpus agent/fuzz/corpus/http_request_fuzz
//
// The first input byte says how the rest is cut into sends, so that partial
// reads at every place are tried. Besides memory errors and aborts (an
// exception leaving a session ends the process), it checks that every
// connection ends: the client's end of the stream must be answered within
// 10 s, else the server hangs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "http/server.h"

namespace {

using namespace quillo;

// A handler of each kind: one reads the body whole, one answers without
// reading it (the server then reads it away), one streams a chunked answer.
void handle(http::ResponseWriter& w, http::Request& r) {
  if (r.path.rfind("/read", 0) == 0) {
    auto body = ReadAll(r.Body(), 2u << 20);
    w.WriteHeader(body ? 200 : 400);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().Text());
  } else if (r.path.rfind("/stream", 0) == 0) {
    (void)w.Write("a");
    (void)w.Write("b");
  } else {
    w.WriteHeader(403);
  }
}

struct Running {
  http::Server server{handle};
  std::uint16_t port = 0;
  std::thread thread;
};

Running* start() {
  auto l = http::Listener::Listen("127.0.0.1", 0);
  if (!l) std::abort();
  auto* run = new Running;  // lives for the whole run
  run->port = l->Port();
  run->thread = std::thread([run, listener = std::move(*l)]() mutable {
    (void)run->server.Serve(listener, Context::Background());
  });
  return run;
}

void sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return;  // the server closed first: fine
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Running* run = start();
  if (size == 0) return 0;
  // 1 byte to 64 KiB per send, but at most 256 sends.
  std::size_t piece = std::size_t{1} << (data[0] % 17);
  ++data;
  --size;
  piece = std::max(piece, size / 256 + 1);

  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(run->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int on = 1;  // each piece goes out at once, as it was cut
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  // Reads answers while sending, so a large input cannot block both sides.
  std::thread reader([c = fd.get()] {
    char buf[65536];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) std::abort();  // the server hangs
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return;
    }
  });
  for (std::size_t at = 0; at < size; at += piece) {
    sendAll(fd.get(), data + at, std::min(piece, size - at));
  }
  ::shutdown(fd.get(), SHUT_WR);
  reader.join();
  return 0;
}
