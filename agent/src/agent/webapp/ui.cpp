#include "agent/webapp/ui.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/desktop/web/embedded.h"
#include "agent/desktop/web/pages.h"
#include "agent/passthrough/cache.h"
#include "agent/webapp/webapp.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "http/answers.h"

namespace quillo::agent {

namespace {

// Ends a transfer whose answer is no longer wanted (the client left, the
// store answered, the file is skipped); never shown to anyone.
const Error& errUnwanted() {
  static const Error e("answer no longer wanted");
  return e;
}

// Answers 200 with a stored body; a read that fails midway ends the answer
// so that it does not look complete. A body that fits one run (an asset,
// mostly) goes out with its length, in one send with the headers: no
// chunks, and one wake-up of the client. A longer one streams a run at a
// time.
void sendEntry(http::ResponseWriter& w, Reader& body) {
  constexpr std::size_t kRun = 128 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kRun);
  bool first = true;
  for (;;) {
    std::size_t have = 0;
    bool end = false;
    while (have < kRun && !end) {
      auto n = body.Read(buf.get() + have, kRun - have);
      if (!n) {
        if (first) w.WriteHeader(200);
        return w.Abort();
      }
      end = *n == 0;
      have += *n;
    }
    if (first && end) w.Header().Set("Content-Length", std::to_string(have));
    if (first) w.WriteHeader(200);
    first = false;
    if (have > 0 && !w.Write(buf.get(), have)) return;
    if (end) return;
  }
}

// The assets still to be read ahead, taken in the page's order (about the
// order the window asks for them), or, once the window's load has overtaken
// the reading (a request read a file first), from the far end: the two then
// meet once, instead of going side by side and reading the same files twice.
// Any thread.
class PrepQueue {
 public:
  explicit PrepQueue(std::size_t n) : end_(n) {}

  std::optional<std::size_t> next() {
    MutexLock l(mu_);
    if (begin_ == end_) return std::nullopt;
    return fromEnd_ ? --end_ : begin_++;
  }
  void overtaken() {
    MutexLock l(mu_);
    fromEnd_ = true;
  }

 private:
  Mutex mu_;
  std::size_t begin_ QUILLO_GUARDED_BY(mu_) = 0;  // [begin_, end_) is left
  std::size_t end_ QUILLO_GUARDED_BY(mu_);
  bool fromEnd_ QUILLO_GUARDED_BY(mu_) = false;
};

// The threads that read the stored application into memory after a start:
// one fewer than the CPUs the agent may run on, 1 to 4.
unsigned preparingThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0
                      ? static_cast<unsigned>(CPU_COUNT(&set))
                      : std::thread::hardware_concurrency();
  return std::clamp(cpus, 2u, 5u) - 1;
}

}  // namespace

void writePage(http::ResponseWriter& w, std::string_view page) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Del("Etag");
  h.Del("Last-Modified");
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  auto [before, after] = splitForScript(page);
  if (!before.empty() && !w.Write(before)) return;
  if (!w.Write(kScriptTag)) return;
  if (!after.empty()) (void)w.Write(after);
}

void serveOfflinePage(http::ResponseWriter& w, bool route) {
  if (!route) return http::writePlain(w, 503, "offline");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Security-Policy", kOwnPagePolicy);
  w.WriteHeader(503);
  (void)w.Write(webFile("offline.html").value_or(std::string_view()));
}

UIPages::UIPages(ConfigStore& cfg, const store::Store& store, Upstream& up, TaskGroup& background,
                 LogFunc log)
    : cfg_(cfg), store_(store), up_(up), background_(background), log_(std::move(log)) {}

bool UIPages::serveCachedUI(http::ResponseWriter& w, const http::Request& r, std::string_view ns,
                            std::string_view key) {
  auto got = store_.Get(ns, key);
  if (!got) return false;
  // A body in memory goes out from there, with no copy.
  const std::optional<std::string_view> kept = got->body->InMemory();
  if (key == kShellKey) {
    if (kept) {
      writePage(w, *kept);
      return true;
    }
    std::string page;
    char buf[65536];
    for (;;) {
      auto n = got->body->Read(buf, sizeof buf);
      if (!n) return false;
      if (*n == 0) break;
      page.append(buf, *n);
    }
    writePage(w, page);
    return true;
  }
  if (!got->meta.ContentType.empty()) w.Header().Set("Content-Type", got->meta.ContentType);
  if (HasPrefix(key, kAssetPrefix)) w.Header().Set("Cache-Control", kAssetCacheControl);
  if (r.method == "HEAD") {
    w.WriteHeader(200);
  } else if (kept) {
    w.Header().Set("Content-Length", std::to_string(kept->size()));
    w.WriteHeader(200);
    if (!kept->empty()) (void)w.Write(*kept);
  } else {
    sendEntry(w, *got->body);
  }
  return true;
}

namespace {

// One request's answer from the server, fed by the client's callbacks.
struct uiRelay {
  enum class Mode { relay, page, store };

  UIPages& pages;
  http::ResponseWriter& w;
  http::Request& r;
  const store::Store& st;
  const std::string& server;
  const std::string& ns;
  const std::string& key;
  bool route;

  bool answered = false;
  bool servedLocal = false;  // a server error was replaced by the stored copy
  bool clientGone = false;   // a write to the client failed
  Mode mode = Mode::relay;
  http::Headers headers;  // the shell page's, copied once it has been read
  std::string page;
  // The file's content type while its entry is still to begin: the entry is
  // begun once the first bytes went to the client (see onBody), so that the
  // answer does not wait for the making of the file and the wrap of its key.
  std::optional<std::string> planned;
  std::unique_ptr<store::Pending> entry;
  std::size_t stored = 0;  // bytes written into entry

  Result<void> onHeaders(const http::ClientResponse& resp) {
    answered = true;
    if (resp.status >= 500 && pages.serveCachedUI(w, r, ns, key)) {
      servedLocal = true;
      return Fail(errUnwanted());
    }
    if (resp.status == 200 && r.method == "GET" && plain(resp.headers)) {
      std::string type = resp.headers.Get("Content-Type");
      if (route && HasPrefix(type, "text/html")) {
        // Held until it is whole: it is changed, stored and warmed from.
        mode = Mode::page;
        headers = resp.headers;
        return Ok();
      }
      // A route answered with anything but HTML (an error page in JSON, say)
      // must not replace the stored shell page: offline it would be served
      // as the application.
      if (!route) {
        mode = Mode::store;
        planned = std::move(type);
      }
    }
    copyResponseHeaders(w.Header(), resp.headers, server);
    w.WriteHeader(resp.status);
    return Ok();
  }

  Result<void> onBody(std::string_view chunk) {
    if (mode == Mode::page) {
      if (chunk.size() <= kPageLimit - page.size()) {
        page.append(chunk);
        return Ok();
      }
      // Too long to hold: relayed as the server sent it, neither changed nor
      // stored.
      mode = Mode::relay;
      copyResponseHeaders(w.Header(), headers, server);
      w.WriteHeader(200);
      if (!w.Write(page)) return gone();
      page.clear();
      page.shrink_to_fit();
    }
    if (!w.Write(chunk)) return gone();
    beginEntry();
    // A file longer than the warm-up would keep is not kept either: the
    // server's answer (gzip decoded, too) has no bound of its own.
    if (entry && (chunk.size() > kAssetLimit - stored || !entry->Write(chunk))) {
      // The client still gets the whole answer; only the copy is lost.
      entry->Abort();
      entry.reset();
    }
    stored += chunk.size();
    return Ok();
  }

  // Begins the planned entry; when that fails the file is relayed without a
  // copy.
  void beginEntry() {
    if (!planned) return;
    auto p = st.Begin(ns, store::Meta{key, 200, std::move(*planned), "", Time()});
    if (p) entry = std::move(*p);
    planned.reset();
  }

  Result<void> gone() {
    clientGone = true;
    return Fail(errUnwanted());
  }

  void abandon() {
    planned.reset();
    if (entry) entry->Abort();
    entry.reset();
  }
};

}  // namespace

void UIPages::handleUI(http::ResponseWriter& w, http::Request& r) {
  const Config c = cfg_.get();
  if (!c.Connected) return http::redirect(w, r, homeFor(c), 302);
  if (r.method != "GET" && r.method != "HEAD") {
    return http::writePlain(w, 405, "method not allowed");
  }
  if (r.path == "/app/sw.js") return http::writePlain(w, 404, http::kNotFound);

  const std::string& server = c.Server;
  const std::string ns = uiNamespace(server);
  const bool asset = HasPrefix(r.path, kAssetPrefix);
  const bool route = isRoutePage(r.path);
  const std::string key = uiKey(r.path);

  // Assets never change under their hashed names: the stored copy is the file.
  if (asset && serveCachedUI(w, r, ns, key)) return;
  if (up_.offline() && serveCachedUI(w, r, ns, key)) return;

  uiRelay rl{*this, w, r, store_, server, ns, key, route};
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) { return rl.onHeaders(resp); },
      [&](std::string_view chunk) { return rl.onBody(chunk); },
  };
  // The upstream reports the answer, or its absence, to the reachability state.
  auto res = up_.forward(r, server, sink);

  if (!rl.answered) {
    // Ended by the client or by the stop: nobody to answer, and the server
    // is not to blame.
    if (r.ctx.Done()) return w.Abort();
    if (serveCachedUI(w, r, ns, key)) return;
    return serveOfflinePage(w, route);
  }
  if (rl.servedLocal) return;

  if (rl.mode == uiRelay::Mode::page) {
    if (!res) {
      if (r.ctx.Done()) return w.Abort();
      return serveOfflinePage(w, true);
    }
    (void)store_.Put(
        ns, store::Meta{std::string(kShellKey), 200, rl.headers.Get("Content-Type"), "", Time()},
        rl.page);
    copyResponseHeaders(w.Header(), rl.headers, server);
    writePage(w, rl.page);
    warmUI(server, ns, std::move(rl.page));
    return;
  }

  if (!res) {
    rl.abandon();
    // A body that broke off must not look complete to the client.
    if (!rl.clientGone) w.Abort();
    return;
  }
  rl.beginEntry();  // an empty body: nothing was sent before its end
  if (rl.entry) (void)rl.entry->Commit();
}

void UIPages::warmUI(std::string server, std::string ns, std::string page) {
  std::string marker = pageMarker(ns, page);
  {
    MutexLock lock(mu_);
    if (warming_ || warmed_ == marker) return;
    warming_ = true;
  }
  background_.go([this, server = std::move(server), ns = std::move(ns), page = std::move(page),
                  marker = std::move(marker)](const Context& ctx) {
    auto saved = warm(ctx, server, ns, page);
    {
      MutexLock lock(mu_);
      warming_ = false;
      if (saved) warmed_ = marker;
    }
    if (saved && *saved > 0) {
      log_("app saved for offline use (" + std::to_string(*saved) + " files)");
    }
  });
}

void UIPages::prepareStored(unsigned threads) {
  const Config c = cfg_.get();
  if (!c.Connected) return;
  if (threads == 0) threads = preparingThreads();
  background_.go([this, ns = uiNamespace(c.Server), threads](const Context& ctx) {
    using Preloaded = store::Store::Preloaded;
    store::ReadResult page;
    if (store_.Preload(ns, kShellKey, &page) == Preloaded::Failed) return;
    AssetQueue queue;
    queue.scan(page.body);
    std::vector<std::string> keys;
    for (std::string name; queue.next(name);) keys.push_back(std::string(kAssetPrefix) + name);

    // A request that comes first reads its file itself, and the file is
    // then left to it.
    PrepQueue left(keys.size());
    std::atomic<std::size_t> kept{0};
    auto work = [&] {
      while (!ctx.Done()) {
        auto i = left.next();
        if (!i) return;
        Preloaded p = store_.Preload(ns, keys[*i]);
        if (p == Preloaded::Kept) kept.fetch_add(1);
        if (p == Preloaded::Opened) left.overtaken();
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (unsigned i = 1; i < threads; ++i) {
        try {
          helpers.emplace_back(work);
        } catch (const std::system_error&) {
          break;  // no more threads to be had: fewer do the work
        }
      }
      work();
    }
    if (!ctx.Done() && !keys.empty()) {
      log_("app read from the store into memory (" + std::to_string(kept.load()) + " of " +
           std::to_string(keys.size()) + " files)");
    }
  });
}

std::optional<int> UIPages::warm(const Context& stop, const std::string& server,
                                 const std::string& ns, const std::string& page) {
  AssetQueue queue;
  queue.scan(page);
  const Context ctx = stop.WithTimeout(kWarmDeadline);
  int saved = 0;
  std::string name;
  while (queue.next(name)) {
    const std::string key = std::string(kAssetPrefix) + name;
    if (auto have = store_.Read(ns, key)) {
      if (namesAssets(name)) queue.scan(have->body);
      continue;
    }

    bool answered = false;
    int status = 0;
    std::string type, body;
    http::ResponseSink sink{
        [&](const http::ClientResponse& resp) -> Result<void> {
          answered = true;
          status = resp.status;
          type = resp.headers.Get("Content-Type");
          if (status != 200) return Fail(errUnwanted());
          return Ok();
        },
        [&](std::string_view chunk) -> Result<void> {
          if (chunk.size() > kAssetLimit - body.size()) return Fail(errUnwanted());
          body.append(chunk);
          return Ok();
        },
    };
    // The upstream counts a transport error against the server (the
    // deadline included, the agent's stop not); it ends the warm-up
    // unfinished.
    auto res = up_.getPublic(ctx, server, key, sink);
    if (!answered) return std::nullopt;
    // A file that cannot be had whole is skipped, not retried.
    if (!res || status != 200) continue;
    if (store_.Put(ns, store::Meta{key, 200, type, "", Time()}, body)) ++saved;
    if (namesAssets(name)) queue.scan(body);
  }
  return saved;
}

}  // namespace quillo::agent
