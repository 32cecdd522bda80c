// The HTTP layer under load, run by hand:
//   http_bench [wrk arguments...]   (default: -t4 -c64 -d10s)
// Serves a trivial handler on a loopback port, drives it with wrk (requests/s
// and latency percentiles), then sends requests through the client, and
// prints the peak resident size of the process.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/client.h"
#include "http/server.h"

using namespace quillo;
using Clock = std::chrono::steady_clock;

namespace {

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int RunWrk(std::uint16_t port, int argc, char** argv) {
  std::string cmd = "wrk --latency";
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) cmd += std::string(" ") + argv[i];
  } else {
    cmd += " -t4 -c64 -d10s";
  }
  cmd += " http://127.0.0.1:" + std::to_string(port) + "/";
  std::printf("$ %s\n", cmd.c_str());
  std::fflush(stdout);
  return std::system(cmd.c_str());
}

// Sequential requests from `threads` threads through one client.
void ClientRun(http::Client& client, std::uint16_t port, int threads, int perThread) {
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      http::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      for (int i = 0; i < perThread; ++i) {
        auto r = client.DoWhole(Context::Background(), req, 1 << 20);
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  int n = threads * perThread;
  std::printf("client: %d threads, %d requests in %.2f s: %.0f requests/s, %d failed\n", threads, n,
              secs, n / secs, failed.load());
}

}  // namespace

int main(int argc, char** argv) {
  http::Server server([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Length", "12");
    (void)w.Write("hello world\n");
  });
  auto listener = http::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(*listener, Context::Background()); });

  int rc = RunWrk(listener->Port(), argc, argv);
  std::printf("peak RSS after wrk: %ld KiB\n", PeakRssKiB());

  http::Client client;
  ClientRun(client, listener->Port(), 1, 5000);
  ClientRun(client, listener->Port(), 8, 2000);
  std::printf("peak RSS at the end: %ld KiB\n", PeakRssKiB());

  server.Shutdown(Clock::now() + std::chrono::seconds(3));
  serving.join();
  return rc == 0 ? 0 : 1;
}
