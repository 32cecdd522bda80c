// The server's state and its orderly stop; the parts that serve are the
// listener, the session, the writer and the hang-up watcher.
#include "http/server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/strings.h"
#include "http/paths.h"
#include "http/server_state.h"

namespace quillo::http {

namespace detail {

// Adds 1 to an eventfd's counter, which makes it readable to a poller. Failures other than an
// interrupted call are ignored.
void WakeFd(int fd) {
  std::uint64_t one = 1;
  ssize_t k;
  do {
    k = ::write(fd, &one, sizeof one);
  } while (k < 0 && errno == EINTR);
}

// One read takes the whole counter and resets it to zero, however many wakes came before. On an
// empty non-blocking eventfd it fails with EAGAIN, which ends the loop.
void DrainFd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

Result<Fd> MakeEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("eventfd", errno));
  return Fd(fd);
}

Result<void> SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    auto left = static_cast<std::size_t>(k);
    // Advances the caller's own iovec array past what was sent. With entries of 10 and 5 bytes and
    // 12 sent, the first is skipped and the second moves on by 2 with 3 left.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

Result<void> SendAll(int fd, std::string_view s) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return SendAll(fd, &v, 1);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// True when a comma-separated header value holds `token` (any letter case).
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (AsciiEqualFold(TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::int64_t> ParseLength(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "12a" stops early, "-1" is negative, and an
  // overflow sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace detail

namespace {
using detail::Clock;
using detail::Conn;
using detail::Phase;
using detail::WakeFd;
}  // namespace

bool Server::State::SetPhase(Conn& c, Phase p) {
  MutexLock lock(mu);
  // Checked under the same lock that CloseOne and Shutdown hold, so a connection already picked
  // for closing cannot start a request.
  if (shutdownStarted || c.closing) return false;
  c.phase = p;
  c.since = Clock::now();
  if (p == Phase::kIdle) cv.notify_all();
  return true;
}

bool Server::WaitIdle(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  auto& s = *s_;
  MutexLock lock(s.mu);
  for (;;) {
    std::size_t idle = 0;
    for (const Conn* c : s.conns) idle += c->phase == Phase::kIdle && !c->closing ? 1 : 0;
    if (idle >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    s.cv.wait_until(lock, deadline);
  }
}

bool Server::State::CloseOne(const Conn* keep) {
  // The lowest rank goes first, and among equals the one longest in its phase. Rank 3 is left
  // alone: a running handler, or a trusted connection still reading.
  auto rank = [](const Conn& c) {
    if (c.trusted) return c.phase == Phase::kIdle ? 2 : 3;
    return c.phase == Phase::kIdle ? 0 : c.phase == Phase::kReading ? 1 : 3;
  };
  Conn* victim = nullptr;
  for (Conn* c : conns) {
    if (c == keep || c->closing || rank(*c) == 3) continue;
    if (!victim || rank(*c) < rank(*victim) ||
        (rank(*c) == rank(*victim) && c->since < victim->since)) {
      victim = c;
    }
  }
  if (!victim) return false;
  // The mark keeps it from being picked again and makes its next SetPhase fail. The socket is only
  // shut down, which ends a blocked read; the descriptor itself is not closed here.
  victim->closing = true;
  ++closingCount;
  ::shutdown(victim->fd.get(), SHUT_RDWR);
  return true;
}

Server::Server(Handler handler, ServerOptions opts) : s_(std::make_shared<State>()) {
  s_->handler = std::move(handler);
  s_->opts = opts;
}

Server::~Server() {
  Shutdown(Clock::now());
  // A deadline of now makes Shutdown cut the connections without waiting, so the wait for their
  // threads, which has no limit, comes here.
  MutexLock lock(s_->mu);
  while (!s_->conns.empty()) s_->cv.wait(lock);
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *s_;
  MutexLock lock(s.mu);
  // A second caller waits for the first to finish, whatever its own deadline.
  if (s.shutdownStarted) {
    while (!s.shutdownDone) s.cv.wait(lock);
    return;
  }
  s.shutdownStarted = true;
  s.stopping = true;
  if (s.wake.valid()) WakeFd(s.wake.get());
  // Connections without a running handler are closed now; the others end
  // after their answer.
  for (Conn* c : s.conns) {
    if (c->phase != Phase::kHandling) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  std::optional<Context> ctx = s.serveCtx;
  lock.unlock();
  // Cancelled with mu released, so that handlers it wakes can finish and take the lock.
  if (ctx) ctx->Cancel();
  lock.lock();
  while (!s.conns.empty() && s.cv.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
  // Past the deadline the remaining sockets are cut, but their threads may still be running when
  // this returns.
  for (Conn* c : s.conns) ::shutdown(c->fd.get(), SHUT_RDWR);
  s.shutdownDone = true;
  s.cv.notify_all();
}

}  // namespace quillo::http
