// The listener: binds the port, accepts connections and gives each a thread
// of its own running its session, within the cap on open connections.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "base/log.h"
#include "http/hangup_watcher.h"
#include "http/server.h"
#include "http/server_state.h"
#include "http/session.h"

namespace quillo::http {
namespace {

using detail::Clock;
using detail::Conn;
using detail::HangupWatcher;
using detail::MakeEventFd;

// Connection threads get an explicit stack size: the default follows
// `ulimit -s` (often 8 MiB), which hundreds of idle connections would
// multiply in address space. Only touched pages are resident either way.
constexpr std::size_t kThreadStack = 2u << 20;

void* RunThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Result<void> StartDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, RunThread, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return Fail(Error::FromErrno("create thread", rc));
  }
  return {};
}

std::string PeerText(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about
  // "[" + std::string(...) in an optimised build.
  std::string out;
  if (addr.ss_family == AF_INET6) out += '[';
  out += host;
  if (addr.ss_family == AF_INET6) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace

Result<Listener> Listener::Listen(const std::string& host, std::uint16_t port) {
  std::string where = "listen tcp " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Fail(where + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(where + ": socket", errno));
  int on = 1;
  // A restarted agent binds its saved port again at once (old sockets may
  // still be in TIME_WAIT).
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Fail(Error::FromErrno(where + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(Error::FromErrno(where, errno));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::FromErrno(where + ": getsockname", errno));
  }
  std::uint16_t bound = addr.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return Listener(std::move(fd), bound);
}

Result<void> Server::Serve(Listener& listener, const Context& base) {
  auto& s = *s_;
  {
    MutexLock lock(s.mu);
    if (s.shutdownStarted) {
      lock.unlock();
      listener.Close();
      lock.lock();
      while (!s.shutdownDone) s.cv.wait(lock);
      return {};
    }
    if (!s.wake.valid()) {
      auto wake = MakeEventFd();
      if (!wake) return Fail(wake.error());
      s.wake = std::move(*wake);
    }
    if (!s.watcher) {
      auto w = HangupWatcher::Start();
      if (!w) return Fail(w.error());
      s.watcher = std::move(*w);
    }
    s.serveCtx = base.WithCancel();
  }

  int backoff = 0;  // ms to wait after running out of descriptors
  for (;;) {
    if (backoff > 0) {
      pollfd w{s.wake.get(), POLLIN, 0};
      if (::poll(&w, 1, backoff) > 0) break;
    }
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents == 0) continue;

    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int cfd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors: an idle connection makes room for this one, one
        // at a time (its descriptor is free once its thread has ended).
        MutexLock lock(s.mu);
        if (s.closingCount > 0 || s.CloseOne(nullptr)) {
          backoff = 1;
          continue;
        }
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff = backoff == 0 ? 5 : std::min(backoff * 2, 1000);
        log::Print("http: " + Error::FromErrno("accept", e).Text() + "; retrying");
        continue;
      }
      return Fail(Error::FromErrno("accept", e));
    }
    backoff = 0;
    int on = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = std::make_shared<Conn>(Fd(cfd), PeerText(addr, len));
    {
      MutexLock lock(s.mu);
      if (s.shutdownStarted) continue;  // closed by conn's destructor
      s.conns.insert(conn.get());
      if (s.conns.size() - s.closingCount > s.opts.maxConnections) s.CloseOne(conn.get());
    }
    auto state = s_;
    auto started = StartDetached([state, conn] {
      detail::Session(*state, *conn).Run();
      // The end is sent now, whoever else still refers to the socket.
      ::shutdown(conn->fd.get(), SHUT_RDWR);
      MutexLock lock(state->mu);
      if (conn->closing) --state->closingCount;
      state->conns.erase(conn.get());
      state->cv.notify_all();
    });
    if (!started) {
      log::Print("http: " + started.error().Text());
      MutexLock lock(s.mu);
      s.conns.erase(conn.get());
      s.cv.notify_all();
    }
  }

  listener.Close();
  MutexLock lock(s.mu);
  while (!s.shutdownDone) s.cv.wait(lock);
  return {};
}

}  // namespace quillo::http
