#include "agent/services/netstate.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>

#include "http/client.h"
#include "http/headers.h"

namespace quillo::agent {

std::string userAgent(std::string_view version) {
  std::string ua = "QuilloDesktop/";
  ua += version;
  ua += " (";
  ua += kPlatform;
  ua += ")";
  return ua;
}

// Signal --------------------------------------------------------------------

// One waitAny call; every signal it waits on wakes it.
struct Signal::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

void Signal::signal() {
  // The waiter list is walked under mu_, so a waiter cannot leave (and be
  // destroyed) while it is being woken.
  std::lock_guard lock(mu_);
  full_ = true;
  for (Waiter* w : waiters_) w->wake();
}

bool Signal::take() {
  std::lock_guard lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

bool Signal::wait(const Context& ctx, Context::Clock::duration timeout) {
  return waitAny(ctx, timeout, {this}) == 0;
}

int waitAny(const Context& ctx, Context::Clock::duration timeout,
            std::initializer_list<Signal*> signals) {
  using Clock = Context::Clock;
  auto now = Clock::now();
  // A timeout too long to add to now means no time limit of its own.
  std::optional<Clock::time_point> until;
  if (timeout < Clock::time_point::max() - now) until = now + timeout;
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = *d;

  // Shared with the cancel callback, which may still run on another thread
  // while this call returns.
  auto w = std::make_shared<Signal::Waiter>();
  for (Signal* s : signals) {
    std::lock_guard lock(s->mu_);
    s->waiters_.push_back(w.get());
  }
  struct Leave {
    Signal::Waiter* w;
    std::initializer_list<Signal*> signals;
    ~Leave() {
      for (Signal* s : signals) {
        std::lock_guard lock(s->mu_);
        std::erase(s->waiters_, w);
      }
    }
  } leave{w.get(), signals};
  auto onCancel = ctx.OnCancel([w] { w->wake(); });

  for (;;) {
    int i = 0;
    for (Signal* s : signals) {
      if (s->take()) return i;
      ++i;
    }
    if (ctx.Done()) return -1;
    std::unique_lock lock(w->mu);
    auto woken = [&] { return w->woken; };
    if (until) {
      if (!w->cv.wait_until(lock, *until, woken)) return -1;
    } else {
      w->cv.wait(lock, woken);
    }
    w->woken = false;
  }
}

// NetSnapshot, HttpError ----------------------------------------------------

Json NetSnapshot::toJSON() const {
  Json j = Json::object();
  j["online"] = Online;
  j["since"] = Since.RFC3339();
  if (!Error.empty()) j["error"] = Error;
  return j;
}

std::string HttpError::text() const {
  return "server answered " + std::string(http::StatusText(status));
}

namespace {

// One error per status, made on first use, so that `of` can tell them apart by
// identity rather than by parsing texts.
std::mutex statusErrorsMu;
std::map<int, Error> statusErrors;

}  // namespace

Error HttpError::err() const {
  std::lock_guard lock(statusErrorsMu);
  auto& m = statusErrors;
  auto it = m.find(status);
  if (it == m.end()) it = m.emplace(status, Error(text())).first;
  return it->second;
}

std::optional<HttpError> HttpError::of(const Error& e) {
  std::lock_guard lock(statusErrorsMu);
  for (const auto& [code, sentinel] : statusErrors) {
    if (e.Is(sentinel)) return HttpError{code};
  }
  return std::nullopt;
}

// NetState ------------------------------------------------------------------

NetState::NetState(Now now) : now_(std::move(now)), since_(now_()) {}

namespace {

// Time from `from` to `to`; a zero `from` (never) counts as long ago. So does
// a `to` before `from`: the wall clock was set back, and waiting for it to
// catch up would keep the agent off the server and the prober idle meanwhile.
std::chrono::nanoseconds elapsed(const Time& from, const Time& to) {
  if (from.IsZero() || to < from) return std::chrono::nanoseconds::max();
  return to - from;
}

}  // namespace

void NetState::ok() {
  std::lock_guard lock(mu_);
  checked_ = now_();
  if (!online_) {
    online_ = true;
    since_ = checked_;
    lastErr_.clear();
    back_.signal();
  }
}

void NetState::fail(const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  checked_ = now_();
  if (err) lastErr_ = err->Text();
  if (online_) {
    online_ = false;
    since_ = checked_;
  }
}

void NetState::reset() {
  std::lock_guard lock(mu_);
  online_ = true;
  since_ = now_();
  lastErr_.clear();
}

bool NetState::offline() {
  std::lock_guard lock(mu_);
  return !online_ && elapsed(checked_, now_()) < kOfflineWindow;
}

NetSnapshot NetState::snapshot() {
  std::lock_guard lock(mu_);
  return NetSnapshot{online_, since_, lastErr_};
}

bool NetState::probeDue() {
  std::lock_guard lock(mu_);
  return !online_ && elapsed(checked_, now_()) >= kProbeAfter;
}

// ping ----------------------------------------------------------------------

namespace {

// Returned from the header callback to end the transfer once the status is
// known: the health answer's body is never read.
const Error& errBodyNotWanted() {
  static const Error e("health answer body not read");
  return e;
}

}  // namespace

Result<void> ping(const Context& ctx, http::Client& client, std::string_view server,
                  std::string_view userAgent, Context::Clock::duration deadline) {
  Context pctx = ctx.WithTimeout(deadline);
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(server) + "/api/health";
  req.headers.Set("User-Agent", userAgent);

  int status = 0;
  http::ResponseSink sink;
  sink.onHeaders = [&](const http::ClientResponse& resp) -> Result<void> {
    status = resp.status;
    return Fail(errBodyNotWanted());
  };
  sink.onBody = [](std::string_view) -> Result<void> { return Ok(); };

  auto r = client.Do(pctx, req, sink);
  if (!r && !r.error().Is(errBodyNotWanted())) return Fail(r.error());
  if (status == 200) return Ok();
  return Fail(HttpError{status}.err());
}

// Ticker, probe ---------------------------------------------------------------

IntervalTicker::IntervalTicker(Context::Clock::duration every)
    : every_(every), due_(Context::Clock::now() + every) {}

bool IntervalTicker::next(const Context& ctx) {
  auto now = Context::Clock::now();
  if (due_ > now && ctx.WaitFor(due_ - now)) return false;
  if (ctx.Done()) return false;
  now = Context::Clock::now();
  due_ += every_;
  if (due_ <= now) due_ = now + every_;
  return true;
}

void probe(const Context& ctx, NetState& net, Ticker& ticks,
           const std::function<std::string()>& server, const PingFunc& pingFn) {
  while (ticks.next(ctx)) {
    if (!net.probeDue()) continue;
    auto r = pingFn(ctx, server());
    // A ping cut short by the prober's own end says nothing about the server.
    if (ctx.Done()) return;
    if (r) {
      net.ok();
    } else {
      net.fail(r.error());
    }
  }
}

}  // namespace quillo::agent
