#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/log.h"
#include "base/strings.h"

namespace quillo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Connection threads get an explicit stack size: the default follows
// `ulimit -s` (often 8 MiB), which hundreds of idle connections would
// multiply in address space. Only touched pages are resident either way.
constexpr std::size_t kThreadStack = 2u << 20;
// A body the handler left unread is read away up to this much to keep the
// connection; a longer rest closes it instead.
constexpr std::size_t kDrainLimit = 256u << 10;
constexpr std::size_t kReadChunk = 16u << 10;

void WakeFd(int fd) {
  std::uint64_t one = 1;
  ssize_t k;
  do {
    k = ::write(fd, &one, sizeof one);
  } while (k < 0 && errno == EINTR);
}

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
    ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    auto left = static_cast<std::size_t>(k);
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
  if (addr.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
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
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Feeds what has arrived to the parser. Its field container throws
// std::length_error for a field name or value near 64 KiB, which is bad
// input like any other: it comes back as header_limit (bad_alloc for
// anything else the parser throws), so no exception leaves a session.
std::size_t Put(RequestParser& p, const beast::flat_buffer& in, beast::error_code& ec) {
  try {
    return p.put(in.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_alloc;
  }
  return 0;
}

// What the hang-up watcher knows of one connection: whether its client has
// hung up, and the context of the request running on it, if any.
class WatchSlot {
 public:
  // The request's context is cancelled if the client hangs up while it runs
  // (or already has).
  void Arm(const Context& ctx) {
    bool gone;
    {
      std::lock_guard lock(mu_);
      gone = hungUp_;
      ctx_ = ctx;
    }
    if (gone) ctx.Cancel();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    ctx_.reset();
  }
  void HungUp() {
    std::optional<Context> c;
    {
      std::lock_guard lock(mu_);
      hungUp_ = true;
      c = ctx_;
    }
    if (c) c->Cancel();
  }

 private:
  std::mutex mu_;
  bool hungUp_ = false;
  std::optional<Context> ctx_;
};

// Watches every connection for its client hanging up, one thread for all of
// them. Each socket joins the epoll set once for the connection's life, so a
// request costs only arming and disarming its slot.
class HangupWatcher {
 public:
  static Result<std::unique_ptr<HangupWatcher>> Start() {
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep.valid()) return Fail(Error::FromErrno("epoll_create1", errno));
    auto wake = MakeEventFd();
    if (!wake) return Fail(wake.error());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake->get(), &ev) != 0) {
      return Fail(Error::FromErrno("epoll_ctl", errno));
    }
    std::unique_ptr<HangupWatcher> w(new HangupWatcher(std::move(ep), std::move(*wake)));
    w->thread_ = std::thread([p = w.get()] { p->Run(); });
    return w;
  }

  ~HangupWatcher() {
    stop_ = true;
    WakeFd(wake_.get());
    thread_.join();
  }

  struct Watch {
    std::uint64_t id = 0;  // 0: not watched
    std::shared_ptr<WatchSlot> slot;
  };

  // A socket that cannot be watched gives an empty Watch; its requests then
  // go on without hang-up detection.
  Watch Add(int fd) {
    Watch w{0, std::make_shared<WatchSlot>()};
    {
      std::lock_guard lock(mu_);
      w.id = next_++;
      slots_.emplace(w.id, w.slot);
    }
    epoll_event ev{};
    // A hang-up is final, so one report is enough (HUP and ERR come always).
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = w.id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      slots_.erase(w.id);
      return {};
    }
    return w;
  }

  // Before the socket is closed. An event already taken for `id` finds no
  // slot and cancels nothing.
  void Remove(const Watch& w, int fd) {
    if (w.id == 0) return;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu_);
    slots_.erase(w.id);
  }

 private:
  HangupWatcher(Fd ep, Fd wake) : ep_(std::move(ep)), wake_(std::move(wake)) {}

  void Run() {
    epoll_event events[64];
    while (!stop_) {
      int n = ::epoll_wait(ep_.get(), events, 64, -1);
      if (n < 0) continue;  // EINTR: wait again
      std::vector<std::shared_ptr<WatchSlot>> gone;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          // A copy: epoll_event is packed, so its member is not aligned.
          const std::uint64_t id = events[i].data.u64;
          if (id == 0) {
            DrainFd(wake_.get());
            continue;
          }
          auto it = slots_.find(id);
          if (it != slots_.end()) gone.push_back(it->second);
        }
      }
      for (auto& slot : gone) slot->HungUp();
    }
  }

  Fd ep_;
  Fd wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<WatchSlot>> slots_;
  std::uint64_t next_ = 1;
  std::thread thread_;
};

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

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions opts;
  Fd wake;  // tells Serve to stop accepting

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns;  // every connection whose thread runs
  bool shutdownStarted = false;
  bool shutdownDone = false;
  std::atomic<bool> stopping{false};
  std::optional<Context> serveCtx;
  std::unique_ptr<HangupWatcher> watcher;

  // Moves a connection to `p`; false when the server is stopping and the
  // connection should close instead.
  bool SetPhase(Conn& c, Phase p) {
    std::lock_guard lock(mu);
    if (shutdownStarted || c.closing) return false;
    c.phase = p;
    c.since = Clock::now();
    return true;
  }

  // Closes the connection other than `keep` that has waited longest without
  // a running request: first one never trusted and idle, then one never
  // trusted still sending its headers, then a trusted idle one. False when
  // there is none. Called with `mu` held.
  bool CloseOne(const Conn* keep) {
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
    victim->closing = true;
    ++closingCount;
    ::shutdown(victim->fd.get(), SHUT_RDWR);
    return true;
  }
  std::size_t closingCount = 0;  // connections closed by CloseOne whose thread runs
};

namespace {

class Session;

class Writer final : public ResponseWriter {
 public:
  Writer(Session& s, bool head, unsigned version, bool keepAlive)
      : s_(s), head_(head), version_(version), close_(!keepAlive) {}

  Headers& Header() override { return h_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_ = true;
  }

  Result<void> Write(const void* buf, std::size_t n) override;
  Result<void> Flush() override;
  void Abort() override;
  bool HeaderWritten() const override { return wrote_; }
  int Status() const override { return status_; }

  // Ends the answer after the handler returned; true when the connection may
  // carry another request.
  bool Finish();
  bool Sent() const { return sent_; }

 private:
  // Decides the framing and serialises the status line and headers.
  std::string Head(bool finishing);
  Result<void> Send(iovec* iov, int count);

  Session& s_;
  Headers h_;
  bool head_;
  unsigned version_;
  bool close_;
  int status_ = 0;
  bool wrote_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool aborted_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::optional<Error> err_;
};

class Session {
 public:
  Session(Server::State& s, Conn& c) : s_(s), c_(c) {}

  void Run();
  int fd() const { return c_.fd.get(); }
  bool stopping() const { return s_.stopping.load(); }
  Result<std::size_t> ReadBody(void* buf, std::size_t n);

 private:
  // Reads what is there into in_, waiting until `deadline` if one is given.
  // 0 means the peer closed, or the deadline passed.
  Result<std::size_t> ReadSome(std::optional<Clock::time_point> deadline);
  void Serve();
  void SendError(int status);
  // Serves one parsed request; true when the connection may be reused.
  bool Handle();
  bool Drain();

  Server::State& s_;
  Conn& c_;
  beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  Writer* writer_ = nullptr;
  HangupWatcher::Watch watch_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<Error> bodyErr_;
};

class BodyReader final : public Reader {
 public:
  explicit BodyReader(Session& s) : s_(s) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override { return s_.ReadBody(buf, n); }

 private:
  Session& s_;
};

std::string Writer::Head(bool finishing) {
  bodyAllowed_ = !(head_ || status_ < 200 || status_ == 204 || status_ == 304);
  // The framing is ours to choose.
  h_.Del("Transfer-Encoding");
  if (h_.Has("Content-Length")) {
    auto v = ParseLength(h_.Get("Content-Length"));
    if (v && !(status_ < 200 || status_ == 204)) {
      declared_ = *v;
      h_.Set("Content-Length", std::to_string(*v));
    } else {
      h_.Del("Content-Length");
    }
  }
  if (bodyAllowed_ && declared_ < 0) {
    if (finishing) {
      h_.Set("Content-Length", "0");
      declared_ = 0;
    } else if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_ = true;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  if (HasToken(h_, "Connection", "close") || s_.stopping()) close_ = true;

  std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
  auto text = StatusText(status_);
  out += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  out += "\r\n";
  for (const auto& f : h_) {
    if (!IsToken(f.name)) continue;
    out += f.name;
    out += ": ";
    for (char ch : f.value) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (close_ && !HasToken(h_, "Connection", "close")) out += "Connection: close\r\n";
  if (!close_ && version_ < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

Result<void> Writer::Send(iovec* iov, int count) {
  auto r = SendAll(s_.fd(), iov, count);
  if (!r) err_ = r.error();
  return r;
}

Result<void> Writer::Write(const void* buf, std::size_t n) {
  if (!wrote_) WriteHeader(200);
  if (err_) return Fail(*err_);
  std::string head;
  if (!sent_) {
    head = Head(false);
    sent_ = true;
  }
  iovec iov[4];
  int count = 0;
  if (!head.empty()) iov[count++] = iovec{head.data(), head.size()};
  if (!bodyAllowed_ || n == 0) {
    Result<void> r;
    if (count > 0) r = Send(iov, count);
    if (r && !bodyAllowed_ && !head_ && n > 0) {
      return Fail("http: request method or response status code does not allow body");
    }
    return r;
  }
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(n) > declared_) {
    if (count > 0) (void)Send(iov, count);
    return Fail("http: wrote more than the declared Content-Length");
  }
  char size[24];
  static char crlf[] = "\r\n";
  if (chunked_) {
    int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
    iov[count++] = iovec{size, static_cast<std::size_t>(k)};
  }
  iov[count++] = iovec{const_cast<void*>(buf), n};
  if (chunked_) iov[count++] = iovec{crlf, 2};
  auto r = Send(iov, count);
  if (r) written_ += static_cast<std::int64_t>(n);
  return r;
}

Result<void> Writer::Flush() {
  if (!wrote_) WriteHeader(200);
  if (err_) return Fail(*err_);
  if (sent_) return {};
  return Write(nullptr, 0);
}

void Writer::Abort() {
  if (aborted_) return;
  aborted_ = true;
  if (!err_) err_ = Error("http: answer aborted");
  // The client sees the connection end at once, whatever the handler does next.
  ::shutdown(s_.fd(), SHUT_RDWR);
}

bool Writer::Finish() {
  if (!wrote_) WriteHeader(200);
  if (err_) return false;
  std::string head;
  if (!sent_) {
    head = Head(true);
    sent_ = true;
  }
  static char last[] = "0\r\n\r\n";
  iovec iov[2];
  int count = 0;
  if (!head.empty()) iov[count++] = iovec{head.data(), head.size()};
  if (chunked_) iov[count++] = iovec{last, 5};
  if (count > 0 && !Send(iov, count)) return false;
  if (bodyAllowed_ && declared_ >= 0 && written_ < declared_) return false;  // short body
  return !close_;
}

Result<std::size_t> Session::ReadSome(std::optional<Clock::time_point> deadline) {
  int fd = c_.fd.get();
  if (deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd, POLLIN, 0};
      int k = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (k < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
      if (k > 0) break;
    }
  }
  auto buf = in_.prepare(kReadChunk);
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k >= 0) {
      in_.commit(static_cast<std::size_t>(k));
      return static_cast<std::size_t>(k);
    }
    if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
  }
}

void Session::SendError(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  (void)SendAll(fd(), msg);
}

Result<std::size_t> Session::ReadBody(void* buf, std::size_t n) {
  if (bodyErr_) return Fail(*bodyErr_);
  if (n == 0 || parser_->is_done()) return 0;
  if (expectContinue_ && !continueSent_ && writer_ && !writer_->Sent()) {
    continueSent_ = true;
    if (auto r = SendAll(fd(), "HTTP/1.1 100 Continue\r\n\r\n"); !r) {
      bodyErr_ = r.error();
      return Fail(r.error());
    }
  }
  for (;;) {
    if (in_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      std::size_t used = Put(*parser_, in_, ec);
      in_.consume(used);
      std::size_t got = n - body.size;
      body.data = nullptr;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        bodyErr_ = Error("malformed request body: " + ec.message());
        return Fail(*bodyErr_);
      }
      if (got > 0 || parser_->is_done()) return got;
      if (!ec && used > 0) continue;  // framing consumed, no data yet
    }
    auto k = ReadSome(std::nullopt);
    if (!k) {
      bodyErr_ = k.error();
      return Fail(*bodyErr_);
    }
    if (*k == 0) {
      bodyErr_ = ErrUnexpectedEOF();
      return Fail(*bodyErr_);
    }
  }
}

bool Session::Drain() {
  if (bodyErr_) return false;
  if (parser_->is_done()) return true;
  // The client may be waiting for the 100 Continue it never got.
  if (expectContinue_ && !continueSent_) return false;
  char scratch[16384];
  std::size_t total = 0;
  while (!parser_->is_done()) {
    auto k = ReadBody(scratch, sizeof scratch);
    if (!k) return false;
    total += *k;
    if (total > kDrainLimit) return false;
  }
  return true;
}

bool Session::Handle() {
  auto& m = parser_->get();
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  std::string_view target = req.target;
  if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    req.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  } else if (target == "*") {
    req.rawPath = "*";
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) {
      SendError(400);
      return false;
    }
    req.rawPath = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    req.rawQuery = std::string(u->encoded_query());
  }
  auto decoded = boost::urls::make_pct_string_view(req.rawPath);
  if (!decoded) {
    SendError(400);
    return false;
  }
  req.path = decoded->decode();
  for (const auto& f : m) req.headers.Add(f.name_string(), f.value());
  // HTTP/1.1 requires exactly one Host; anything else is refused.
  std::size_t hosts = req.headers.Values("Host").size();
  if (hosts > 1 || (hosts == 0 && m.version() >= 11)) {
    SendError(400);
    return false;
  }
  req.host = std::string(m[bhttp::field::host]);
  req.remoteAddr = c_.peer;
  req.SetTrust([&s = s_, &c = c_] {
    std::lock_guard lock(s.mu);
    c.trusted = true;
  });
  if (parser_->chunked()) {
    req.contentLength = -1;
  } else if (auto cl = parser_->content_length()) {
    if (*cl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      SendError(400);
      return false;
    }
    req.contentLength = static_cast<std::int64_t>(*cl);
  }
  expectContinue_ =
      m.version() >= 11 && HasToken(req.headers, "Expect", "100-continue") && !parser_->is_done();
  continueSent_ = false;
  bodyErr_.reset();
  req.SetBody(std::make_unique<BodyReader>(*this));

  Context ctx = s_.serveCtx->WithCancel();
  req.ctx = ctx;
  Writer w(*this, req.method == "HEAD", m.version(), parser_->keep_alive());
  writer_ = &w;
  if (watch_.slot) watch_.slot->Arm(ctx);
  try {
    s_.handler(w, req);
  } catch (const std::exception& e) {
    log::Print(std::string("http: handler failed: ") + e.what());
    w.Abort();
  } catch (...) {
    log::Print("http: handler failed");
    w.Abort();
  }
  if (watch_.slot) watch_.slot->Disarm();
  ctx.Cancel();  // the request is over
  bool reuse = w.Finish();
  writer_ = nullptr;
  return reuse && Drain();
}

void Session::Run() {
  watch_ = s_.watcher->Add(fd());
  // Parsing and handling catch their own exceptions; this is the last line,
  // so that nothing a client sends can end the process.
  try {
    Serve();
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    log::Print("http: connection failed");
  }
  s_.watcher->Remove(watch_, fd());
}

void Session::Serve() {
  for (;;) {
    // Idle: wait for the first byte of the next request as long as it takes.
    if (in_.size() == 0) {
      auto k = ReadSome(std::nullopt);
      if (!k || *k == 0) return;
    }
    if (!s_.SetPhase(c_, Phase::kReading)) return;
    auto deadline = Clock::now() + s_.opts.headerTimeout;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(s_.opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    for (;;) {
      if (in_.size() > 0) {
        beast::error_code ec;
        std::size_t used = Put(*parser_, in_, ec);
        in_.consume(used);
        if (parser_->is_header_done()) break;
        if (ec == bhttp::error::header_limit) {
          SendError(431);
          return;
        }
        if (ec && ec != bhttp::error::need_more) {
          SendError(400);
          return;
        }
      }
      auto k = ReadSome(deadline);
      if (!k || *k == 0) return;  // closed, failed or too slow
    }
    if (!s_.SetPhase(c_, Phase::kHandling)) return;
    if (!Handle()) return;
    if (!s_.SetPhase(c_, Phase::kIdle)) return;
  }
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

Server::Server(Handler handler, ServerOptions opts) : s_(std::make_shared<State>()) {
  s_->handler = std::move(handler);
  s_->opts = opts;
}

Server::~Server() {
  Shutdown(Clock::now());
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->conns.empty(); });
}

Result<void> Server::Serve(Listener& listener, const Context& base) {
  auto& s = *s_;
  {
    std::unique_lock lock(s.mu);
    if (s.shutdownStarted) {
      lock.unlock();
      listener.Close();
      lock.lock();
      s.cv.wait(lock, [&] { return s.shutdownDone; });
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
        std::lock_guard lock(s.mu);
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
      std::lock_guard lock(s.mu);
      if (s.shutdownStarted) continue;  // closed by conn's destructor
      s.conns.insert(conn.get());
      if (s.conns.size() - s.closingCount > s.opts.maxConnections) s.CloseOne(conn.get());
    }
    auto state = s_;
    auto started = StartDetached([state, conn] {
      Session(*state, *conn).Run();
      // The end is sent now, whoever else still refers to the socket.
      ::shutdown(conn->fd.get(), SHUT_RDWR);
      std::lock_guard lock(state->mu);
      if (conn->closing) --state->closingCount;
      state->conns.erase(conn.get());
      state->cv.notify_all();
    });
    if (!started) {
      log::Print("http: " + started.error().Text());
      std::lock_guard lock(s.mu);
      s.conns.erase(conn.get());
      s.cv.notify_all();
    }
  }

  listener.Close();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.shutdownDone; });
  return {};
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.shutdownStarted) {
    s.cv.wait(lock, [&] { return s.shutdownDone; });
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
  if (ctx) ctx->Cancel();
  lock.lock();
  s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); });
  for (Conn* c : s.conns) ::shutdown(c->fd.get(), SHUT_RDWR);
  s.shutdownDone = true;
  s.cv.notify_all();
}

}  // namespace quillo::http
