#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "http/client_pool.h"
#include "http/gzip.h"

namespace quillo::http {
namespace {

using Clock = std::chrono::steady_clock;

// The settings of the one client (see ClientOptions for what callers pick).
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleSeconds = 90;  // an idle connection is closed after this
constexpr long kExpectContinueMs = 1000;
// The most a transfer receives from its socket at once (libcurl's largest).
// libcurl's default, 16 KiB, makes a large answer many rounds of waiting and
// receiving; the write callback still gets at most 16 KiB at a time. Only the
// part of the buffer that an answer fills is ever touched.
constexpr long kReceiveBuffer = 512 * 1024;
// The most body bytes handed to a sink at once.
constexpr std::size_t kGatherLimit = kReceiveBuffer;
// How long a transfer waits on the network before it looks at its context
// again (cancellation wakes it at once; this bounds deadlines).
constexpr int kPollMs = 1000;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class Slist {
 public:
  bool Append(const std::string& s) {
    curl_slist* n = curl_slist_append(list_.get(), s.c_str());
    if (n == nullptr) return false;
    list_.release();
    list_.reset(n);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistFree> list_;
};

// Keeps an easy handle in a multi handle for the length of one transfer.
class Attached {
 public:
  Attached(CURLM* m, CURL* e) : m_(m), e_(e), ok_(curl_multi_add_handle(m, e) == CURLM_OK) {}
  ~Attached() {
    if (ok_) curl_multi_remove_handle(m_, e_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* m_;
  CURL* e_;
  bool ok_;
};

// Lets a cancellation from another thread wake the transfer's wait, and
// never after the multi handle is gone.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void Wake() {
    MutexLock lock(mu_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void Disarm() {
    MutexLock lock(mu_);
    multi_ = nullptr;
  }

 private:
  Mutex mu_;
  CURLM* multi_ QUILLO_GUARDED_BY(mu_);
};

// The operation's name as errors show it: "Get", "Post", ...
std::string OpName(std::string_view method) {
  std::string s = AsciiLower(method);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The URL as error texts show it: without user information, query or
// fragment, which may hold secrets (tokens travel in queries).
std::string UrlText(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto slash = url.find('/', hostStart);
  auto at = url.rfind('@', slash == std::string_view::npos ? url.size() : slash);
  if (at != std::string_view::npos && at >= hostStart) {
    return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

bool IsFoldSpace(char c) { return c == ' ' || c == '\t'; }

// Watches connection set-up in its two phases: the connection (name look-up
// and TCP) within one limit, then the TLS handshake (after a proxy's tunnel)
// within its own. curl bounds all of set-up with one limit; it gets the sum
// of both as a backstop.
class SetupWatch {
 public:
  SetupWatch(const ClientOptions& o, Clock::time_point start)
      : connect_(o.connectTimeout), tls_(o.tlsHandshakeTimeout), start_(start) {}

  // The error once a phase ran out of time. None while it has time left
  // (then `left` is what remains) or once set-up is over.
  std::optional<std::string> check(CURL* e, const detail::Sockets& sockets, bool talked,
                                   Clock::time_point now, Clock::duration& left) {
    if (done_) return std::nullopt;
    curl_off_t ready = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // A reused connection has no set-up: it is ready at once, and anything
    // sent or received proves it so.
    if (ready > 0 || talked) {
      done_ = true;
      return std::nullopt;
    }
    if (!connected_ && sockets.anyConnected()) {
      connected_ = true;
      connectedAt_ = now;
    }
    Clock::time_point limit;
    if (!connected_) {
      limit = start_ + connect_;
      if (now >= limit) {
        return "connection not made within " + std::to_string(connect_.count()) + " ms";
      }
    } else {
      limit = connectedAt_ + tls_;
      if (now >= limit) {
        return "TLS handshake not done within " + std::to_string(tls_.count()) + " ms";
      }
    }
    left = limit - now;
    return std::nullopt;
  }

 private:
  std::chrono::milliseconds connect_, tls_;
  Clock::time_point start_;
  bool connected_ = false;
  Clock::time_point connectedAt_{};  // when connected_ became true
  bool done_ = false;
};

struct Transfer {
  const Context& ctx;
  const ClientRequest& req;
  const ResponseSink& sink;
  bool askedGzip = false;

  enum class Phase { kStatus, kFields, kDone };
  Phase phase = Phase::kStatus;
  ClientResponse resp;
  std::vector<Field> fields;  // of the answer being read
  bool decode = false;
  GzipDecoder gzip;
  std::string gathered;  // body bytes not yet handed to the sink
  std::int64_t sent = 0;
  Clock::time_point moved = Clock::now();  // when a byte last went either way

  std::optional<Error> sinkErr;    // from the caller's sink: returned as it is
  std::optional<Error> bodyErr;    // from the request body's reader
  std::optional<Error> decodeErr;  // from the gzip decoder
  char errbuf[CURL_ERROR_SIZE] = {};

  // The final answer's header is complete: hand it on.
  bool HeadersDone() {
    phase = Phase::kDone;
    for (auto& f : fields) resp.headers.Add(f.name, f.value);
    if (askedGzip && AsciiEqualFold(TrimSpace(resp.headers.Get("Content-Encoding")), "gzip")) {
      // The body handed on is decoded, so these no longer describe it.
      decode = true;
      resp.headers.Del("Content-Encoding");
      resp.headers.Del("Content-Length");
    }
    if (!sink.onHeaders) return true;
    auto r = sink.onHeaders(resp);
    if (!r) {
      sinkErr = r.error();
      return false;
    }
    return true;
  }

  bool Header(std::string_view line) {
    moved = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    switch (phase) {
      case Phase::kDone:
        return true;  // trailers of a chunked body
      case Phase::kStatus: {
        if (!HasPrefix(line, "HTTP/")) return true;
        auto sp = line.find(' ');
        int status = 0;
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
          std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
        }
        resp = ClientResponse{};
        resp.status = status;
        fields.clear();
        phase = Phase::kFields;
        return true;
      }
      case Phase::kFields: {
        if (line.empty()) {
          // An interim answer (100 Continue, 103 Early Hints): the real one follows.
          if (resp.status / 100 == 1 && resp.status != 101) {
            phase = Phase::kStatus;
            return true;
          }
          return HeadersDone();
        }
        if (IsFoldSpace(line.front())) {  // a continuation of the field before
          if (!fields.empty()) {
            fields.back().value += " ";
            fields.back().value += TrimSpace(line);
          }
          return true;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        fields.push_back(Field{std::string(line.substr(0, colon)),
                               std::string(TrimSpace(line.substr(colon + 1)))});
        return true;
      }
    }
    return true;
  }

  // libcurl hands the body over in pieces of at most 16 KiB, however much one
  // receive brought; the pieces of one round of receiving are gathered here
  // and handed on together by FlushBody, at the latest when the round ends.
  bool Body(std::string_view chunk) {
    moved = Clock::now();
    if (phase != Phase::kDone && !HeadersDone()) return false;
    if (!sink.onBody) return true;
    if (!decode) return Gather(chunk);
    bool sinkFailed = false;
    auto r = gzip.Write(chunk, [&](std::string_view piece) -> Result<void> {
      if (Gather(piece)) return {};
      sinkFailed = true;
      return Fail(*sinkErr);
    });
    if (!r) (sinkFailed ? sinkErr : decodeErr) = r.error();
    return r.has_value();
  }

  bool Gather(std::string_view piece) {
    if (gathered.size() + piece.size() > kGatherLimit && !FlushBody()) return false;
    gathered.append(piece);
    return true;
  }

  // Hands what was gathered to the sink; false once the sink failed.
  bool FlushBody() {
    if (sinkErr) return false;
    if (gathered.empty()) return true;
    auto r = sink.onBody(gathered);
    gathered.clear();
    if (!r) sinkErr = r.error();
    return r.has_value();
  }

  std::size_t Read(char* buf, std::size_t n) {
    if (req.body == nullptr) return 0;
    if (req.bodyLength >= 0) {
      n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n), req.bodyLength - sent));
      if (n == 0) return 0;
    }
    auto r = req.body->Read(buf, n);
    if (!r) {
      bodyErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0 && req.bodyLength >= 0) {
      // Shorter than announced: the server would wait for the rest.
      bodyErr = Error::Prefix("request body: ", ErrUnexpectedEOF());
      return CURL_READFUNC_ABORT;
    }
    sent += static_cast<std::int64_t>(*r);
    if (*r > 0) moved = Clock::now();
    return *r;
  }
};

std::size_t OnHeader(char* b, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  return t->Header(std::string_view(b, size * n)) ? size * n : 0;
}

std::size_t OnBody(char* b, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  return t->Body(std::string_view(b, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
}

std::size_t OnRead(char* b, std::size_t size, std::size_t n, void* p) {
  return static_cast<Transfer*>(p)->Read(b, size * n);
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx.Done() ? 1 : 0;
}

}  // namespace

struct Client::State {
  explicit State(ClientOptions o) : opts(std::move(o)), pool(opts.idleConnections) {}
  ClientOptions opts;
  detail::HandlePool pool;
};

Client::Client(ClientOptions opts) : s_(std::make_unique<State>(std::move(opts))) {}

Client::~Client() = default;

Result<void> Client::Do(const Context& ctx, const ClientRequest& req, const ResponseSink& sink) {
  const std::string prefix = OpName(req.method) + " \"" + UrlText(req.url) + "\": ";
  if (auto err = ctx.Err()) return Fail(Error::Prefix(prefix, *err));
  std::string origin = detail::OriginOf(req.url);
  auto acquired = s_->pool.Acquire(origin);
  if (!acquired) return Fail(prefix + "out of memory");
  detail::Lease handle(s_->pool, std::move(acquired), std::move(origin));
  CURL* e = handle->easy.get();
  CURLM* multi = handle->multi.get();

  Transfer t{ctx, req, sink};
  const bool head = req.method == "HEAD";
  // Compression is asked for only where a decoded body means the same: not
  // for a HEAD (no body) or a range (offsets of the encoded form).
  t.askedGzip = !req.headers.Has("Accept-Encoding") && !head && !req.headers.Has("Range");

  Slist headers;
  bool ok = true;
  for (const auto& f : req.headers) {
    // The framing of the body is curl's to write.
    if (AsciiEqualFold(f.name, "Content-Length") || AsciiEqualFold(f.name, "Transfer-Encoding")) {
      continue;
    }
    // "Name:" would remove a header; "Name;" sends it empty.
    ok &= headers.Append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  if (t.askedGzip) ok &= headers.Append("Accept-Encoding: gzip");
  // Headers curl would add on its own, which the caller did not ask for.
  if (!req.headers.Has("Accept")) ok &= headers.Append("Accept:");
  if (!req.headers.Has("Expect")) ok &= headers.Append("Expect:");
  if (!ok) return Fail(prefix + "out of memory");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (CURLSH* share = s_->pool.share()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((s_->opts.connectTimeout + s_->opts.tlsHandshakeTimeout).count()));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::Sockets::Open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &handle->sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &detail::Sockets::Close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &handle->sockets);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // gzip is decoded here, and only gzip: a body in another encoding passes
  // through as it came, with its Content-Encoding.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!req.headers.Has("User-Agent") && !s_->opts.userAgent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, s_->opts.userAgent.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Set on every request: a handle keeps its options from the one before.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.lowSpeedBytes));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.lowSpeedTime.count()));

  const bool hasBody = req.body != nullptr && req.bodyLength != 0;
  const bool sendsLength = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (hasBody || sendsLength) {
    // An upload: the body streams from the reader, with its length or chunked.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(hasBody ? req.bodyLength : 0));
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  auto waker = std::make_shared<Waker>(multi);
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  SetupWatch setup(s_->opts, Clock::now());
  std::optional<std::string> setupErr;
  bool idle = false;
  {
    Attached attached(multi, e);
    if (!attached.ok()) return Fail(prefix + "cannot start the transfer");
    auto onCancel = ctx.OnCancel([waker] { waker->Wake(); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        waker->Disarm();
        return Fail(prefix + curl_multi_strerror(mc));
      }
      // Whatever this round received goes on before the transfer waits again.
      if (!t.FlushBody()) break;
      if (running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      Clock::duration left = std::chrono::milliseconds(kPollMs);
      const auto now = Clock::now();
      setupErr = setup.check(e, handle->sockets, t.sent > 0 || t.phase != Transfer::Phase::kStatus,
                             now, left);
      if (setupErr) break;
      if (req.idleLimit.count() > 0) {
        const auto quiet = now - t.moved;
        if (quiet >= req.idleLimit) {
          idle = true;
          break;
        }
        left = std::min<Clock::duration>(left, req.idleLimit - quiet);
      }
      if (auto deadline = ctx.Deadline()) left = std::min(left, *deadline - now);
      auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left);
      int wait = static_cast<int>(std::clamp<std::int64_t>(leftMs.count(), 0, kPollMs));
      mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
      if (mc != CURLM_OK) {
        waker->Disarm();
        return Fail(prefix + curl_multi_strerror(mc));
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
    waker->Disarm();
  }

  if (t.sinkErr) return Fail(*t.sinkErr);
  if (setupErr) return Fail(prefix + *setupErr);
  if (idle) {
    return Fail(prefix + "nothing received or sent for " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(req.idleLimit).count()) +
                " s");
  }
  if (cancelled || code == CURLE_ABORTED_BY_CALLBACK) {
    if (auto err = ctx.Err()) return Fail(Error::Prefix(prefix, *err));
  }
  if (t.bodyErr) return Fail(Error::Prefix(prefix, *t.bodyErr));
  if (t.decodeErr) return Fail(Error::Prefix(prefix, *t.decodeErr));
  if (code != CURLE_OK) {
    std::string text = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
    return Fail(prefix + text);
  }
  if (t.phase != Transfer::Phase::kDone && !t.HeadersDone()) return Fail(*t.sinkErr);
  if (t.decode) {
    if (auto r = t.gzip.Finish(); !r) return Fail(Error::Prefix(prefix, r.error()));
  }
  return {};
}

Result<Client::Whole> Client::DoWhole(const Context& ctx, const ClientRequest& req,
                                      std::size_t limit) {
  Whole w;
  ResponseSink sink{
      [&](const ClientResponse& r) -> Result<void> {
        w.status = r.status;
        w.headers = r.headers;
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > limit - w.body.size()) return Fail("body too large");
        w.body.append(chunk);
        return {};
      },
  };
  if (auto r = Do(ctx, req, sink); !r) return Fail(r.error());
  return w;
}

}  // namespace quillo::http
