/*
 * Carries one connection through its requests, one after another. Serve waits for bytes, parses
 * the headers under a deadline and calls Handle, which builds the Request, runs the handler,
 * finishes the answer and drains the unread body. Bytes received beyond one request stay in in_
 * and are parsed before the socket is read again. The parser, the writer pointer and the body
 * state belong to the current request, and the handler's body stream calls back into ReadBody, so
 * it must not be used after the handler returns. The phase set at each step tells the server which
 * connections it may close.
 */
#include "http/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/log.h"

namespace quillo::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A body the handler left unread is read away up to this much to keep the
// connection; a longer rest closes it instead.
constexpr std::size_t kDrainLimit = 256u << 10;
constexpr std::size_t kReadChunk = 16u << 10;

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

class BodyReader final : public Reader {
 public:
  explicit BodyReader(Session& s) : s_(s) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override { return s_.ReadBody(buf, n); }

 private:
  Session& s_;
};

}  // namespace

Result<std::size_t> Session::ReadSome(std::optional<Clock::time_point> deadline) {
  int fd = c_.fd.get();
  if (deadline) {
    for (;;) {
      // Rounding up keeps a rest of 0.4 ms from counting as expired. Each poll lasts at most 60000
      // ms, so the count fits an int; a timeout or an interrupted poll goes round and measures
      // again.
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
  // The first failure is kept, so later reads of this body fail the same way and Drain gives up
  // the connection.
  if (bodyErr_) return Fail(*bodyErr_);
  if (n == 0 || parser_->is_done()) return 0;
  // The go-ahead is sent on the first read of the body, so a handler that answers without reading
  // never invites it. It must not follow the start of the answer, and while draining writer_ is
  // null.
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
      // The parser lowers body.size to the space left over: with n = 4096 and 1000 bytes stored it
      // is 3096, so got is 1000. The pointer is then cleared because the buffer belongs to the
      // caller.
      std::size_t got = n - body.size;
      body.data = nullptr;
      // need_buffer says the caller's buffer is full and need_more that input ran out; neither is
      // a fault in the body.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        bodyErr_ = Error("malformed request body: " + ec.message());
        return Fail(*bodyErr_);
      }
      if (got > 0 || parser_->is_done()) return got;
      if (!ec && used > 0) continue;  // framing consumed, no data yet
    }
    auto k = ReadSome(bodyDeadline_);
    if (!k) {
      bodyErr_ = k.error();
      return Fail(*bodyErr_);
    }
    if (*k == 0) {
      // A body cut short and a passed drain deadline both come back as zero bytes and end here.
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
  if (!s_.SetPhase(c_, Phase::kReading)) return false;
  // Set once for the whole drain, so a client sending slowly cannot extend it.
  bodyDeadline_ = Clock::now() + s_.opts.headerTimeout;
  char scratch[16384];
  std::size_t total = 0;
  while (!parser_->is_done()) {
    auto k = ReadBody(scratch, sizeof scratch);
    if (!k) return false;
    total += *k;
    // Tested after each read, so the total may pass 262144 by up to 16384 bytes before the drain
    // gives up.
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
  // For "/a%20b?x=1" rawPath is "/a%20b", rawQuery "x=1" and path "/a b". The split comes before
  // decoding, so an escaped "%3F" stays part of the path.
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
  // Takes mu because CloseOne reads the flag under it.
  req.SetTrust([&s = s_, &c = c_] {
    MutexLock lock(s.mu);
    c.trusted = true;
  });
  if (parser_->chunked()) {
    req.contentLength = -1;
  } else if (auto cl = parser_->content_length()) {
    // A larger length would turn negative in the cast: 2^64 - 1 would become -1, the mark for a
    // chunked body.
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
  bodyDeadline_.reset();
  req.SetBody(std::make_unique<BodyReader>(*this));

  Context ctx = s_.serveCtx->WithCancel();
  req.ctx = ctx;
  SessionWriter w(fd(), s_.stopping, req.method == "HEAD", m.version(), parser_->keep_alive());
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
  // w ends with this call, so the pointer must not outlive it. The answer is finished before the
  // drain, so the client gets it without waiting for the rest of its upload.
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
    // One deadline covers the whole head, so sending a byte at a time does not extend it.
    auto deadline = Clock::now() + s_.opts.headerTimeout;
    // A parser serves one message, so each request gets a new one.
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
    // While the handler runs, CloseOne passes over this connection and Shutdown lets it finish
    // until the deadline.
    if (!s_.SetPhase(c_, Phase::kHandling)) return;
    if (!Handle()) return;
    if (!s_.SetPhase(c_, Phase::kIdle)) return;
  }
}

}  // namespace quillo::http::detail
