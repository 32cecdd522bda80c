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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/thread_annotations.h"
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
  // Made by the first Serve under `mu`, before any connection's thread
  // starts, and only read after that.
  Fd wake;  // tells Serve to stop accepting
  std::optional<Context> serveCtx;
  std::unique_ptr<detail::HangupWatcher> watcher;

  // Guards the connection table and the shutdown's progress (and the fields
  // of each Conn that say so); never held across a request, a read or a
  // write.
  Mutex mu;
  CondVar cv;
  std::unordered_set<detail::Conn*> conns
      QUILLO_GUARDED_BY(mu);  // every connection whose thread runs
  bool shutdownStarted QUILLO_GUARDED_BY(mu) = false;
  bool shutdownDone QUILLO_GUARDED_BY(mu) = false;
  std::atomic<bool> stopping{false};

  // Moves a connection to `p`; false when the server is stopping and the
  // connection should close instead.
  bool SetPhase(detail::Conn& c, detail::Phase p) QUILLO_EXCLUDES(mu);

  // Closes the connection other than `keep` that has waited longest without
  // a running request: first one never trusted and idle, then one never
  // trusted still sending its headers, then a trusted idle one. False when
  // there is none.
  bool CloseOne(const detail::Conn* keep) QUILLO_REQUIRES(mu);
  // Connections closed by CloseOne whose thread runs.
  std::size_t closingCount QUILLO_GUARDED_BY(mu) = 0;
};

}  // namespace quillo::http
