/*
 * Keeps one verdict on whether the server is reachable, and maps statuses to errors that can be
 * mapped back. Reports come in through `ok` and `fail`, which stamp the steady clock under one
 * mutex; `offline` and `probeDue` measure their windows from that stamp. The probe loop asks
 * `probeDue` on each tick, pings, and reports the outcome, so its own failed ping also pushes back
 * the next one.
 */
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
Mutex statusErrorsMu;
std::map<int, Error> statusErrors QUILLO_GUARDED_BY(statusErrorsMu);

}  // namespace

Error HttpError::err() const {
  MutexLock lock(statusErrorsMu);
  auto& m = statusErrors;
  auto it = m.find(status);
  // The text is built on the first call for a status. Entries are not removed, so an error handed
  // out long ago still matches in `of`.
  if (it == m.end()) it = m.emplace(status, Error(text())).first;
  return it->second;
}

std::optional<HttpError> HttpError::of(const Error& e) {
  MutexLock lock(statusErrorsMu);
  for (const auto& [code, sentinel] : statusErrors) {
    if (e.Is(sentinel)) return HttpError{code};
  }
  return std::nullopt;
}

// NetState ------------------------------------------------------------------

NetState::NetState(Now now, SteadyNow steady)
    : now_(std::move(now)),
      steady_(steady ? std::move(steady) : SteadyNow(std::chrono::steady_clock::now)),
      since_(now_()) {}

std::chrono::steady_clock::duration NetState::sinceChecked() const {
  // `fail` stamps before it turns `online_` false, and both callers test `online_` first, so they
  // do not get here without a stamp.
  if (!checked_) return std::chrono::steady_clock::duration::max();
  return steady_() - *checked_;
}

void NetState::ok() {
  MutexLock lock(mu_);
  checked_ = steady_();
  // A repeated success only refreshes the stamp: `since_` keeps the start of the online period and
  // the sync is not woken again.
  if (!online_) {
    online_ = true;
    since_ = now_();
    lastErr_.clear();
    back_.signal();
  }
}

void NetState::fail(const std::optional<Error>& err) {
  MutexLock lock(mu_);
  checked_ = steady_();
  // While already offline, a later failure replaces the text but leaves `since_` at the start of
  // the outage.
  if (err) lastErr_ = err->Text();
  if (online_) {
    online_ = false;
    since_ = now_();
  }
}

void NetState::reset() {
  MutexLock lock(mu_);
  online_ = true;
  since_ = now_();
  lastErr_.clear();
}

bool NetState::offline() {
  MutexLock lock(mu_);
  // The two windows overlap: 12 s after a failure this is true and a probe is due as well. From 30
  // s on it is false although `online_` still is too, so handlers try the server themselves again.
  return !online_ && sinceChecked() < kOfflineWindow;
}

NetSnapshot NetState::snapshot() {
  MutexLock lock(mu_);
  return NetSnapshot{online_, since_, lastErr_};
}

bool NetState::probeDue() {
  MutexLock lock(mu_);
  return !online_ && sinceChecked() >= kProbeAfter;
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
  // The sentinel means that the headers arrived, so the status decides; another error is passed on
  // as it is.
  if (!r && !r.error().Is(errBodyNotWanted())) return Fail(r.error());
  if (status == 200) return Ok();
  return Fail(HttpError{status}.err());
}

// probe ---------------------------------------------------------------------

void probe(const Context& ctx, NetState& net, Ticker& ticks,
           const std::function<std::string()>& server, const PingFunc& pingFn) {
  while (ticks.next(ctx)) {
    // With a failure at 10.2 s and ticks at 15, 20 and 25 s, the ages are 4.8, 9.8 and 14.8 s, so
    // the third tick pings.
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
