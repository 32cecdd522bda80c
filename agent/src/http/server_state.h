// Inside the HTTP server: what its parts share (the connection table and its
// lock, the state of one connection) and the socket helpers they use. The
// parts: the listener (accepting, one thread per connection), the session
// (reading and serving the requests of one connection), the writer (one
// answer) and the hang-up watcher (a client gone while its request runs).
// Not for use outside http/.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/hangup_watcher.h"
#include "http/headers.h"
#include "http/server.h"

namespace quillo::http {
namespace detail {

using Clock = std::chrono::steady_clock;

void WakeFd(int fd);
void DrainFd(int fd);
Result<Fd> MakeEventFd();
// Sends every byte, however many calls that takes.
Result<void> SendAll(int fd, iovec* iov, int count);
Result<void> SendAll(int fd, std::string_view s);

bool IsToken(std::string_view s);
// True when a comma-separated header value holds `token` (any letter case).
bool HasToken(const Headers& h, std::string_view name, std::string_view token);
std::optional<std::int64_t> ParseLength(std::string_view s);

enum class Phase { kIdle, kReading, kHandling };

struct Conn {
  Conn(Fd f, std::string p) : fd(std::move(f)), peer(std::move(p)) {}
  Fd fd;
  std::string peer;
  // Guarded by the server's mutex.
  Phase phase = Phase::kIdle;
  Clock::time_point since = Clock::now();  // when the phase began
  bool trusted = false;                    // a request of it passed the guard
  bool closing = false;                    // closed to make room
};

}  // namespace detail

struct Server::State {
  Handler handler;
  ServerOptions opts;
  Fd wake;  // tells Serve to stop accepting

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<detail::Conn*> conns;  // every connection whose thread runs
  bool shutdownStarted = false;
  bool shutdownDone = false;
  std::atomic<bool> stopping{false};
  std::optional<Context> serveCtx;
  std::unique_ptr<detail::HangupWatcher> watcher;

  // Moves a connection to `p`; false when the server is stopping and the
  // connection should close instead.
  bool SetPhase(detail::Conn& c, detail::Phase p);

  // Closes the connection other than `keep` that has waited longest without
  // a running request: first one never trusted and idle, then one never
  // trusted still sending its headers, then a trusted idle one. False when
  // there is none. Called with `mu` held.
  bool CloseOne(const detail::Conn* keep);
  std::size_t closingCount = 0;  // connections closed by CloseOne whose thread runs
};

}  // namespace quillo::http
