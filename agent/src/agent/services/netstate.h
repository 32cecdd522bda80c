// Whether the document server is taken to be reachable: every attempt to reach
// it is reported here, request handlers ask `offline` before they forward, and
// the prober re-tries the server while it is down.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "base/time.h"

namespace quillo::http {
class Client;
}

namespace quillo::agent {

// The operating system named in the user-agent token.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// "QuilloDesktop/<version> (<platform>)", sent with every request to the server.
std::string userAgent(std::string_view version);

// The reachability part of the status answer.
struct NetSnapshot {
  bool Online = true;
  Time Since;
  std::string Error;  // left out of the JSON when empty

  Json toJSON() const;
};

// The error of a health answer other than 200: "server answered <reason
// phrase>". Errors made by `err` for one status share one identity, so `of`
// recovers the status from an error, also through wrapping.
struct HttpError {
  int status = 0;

  std::string text() const;
  Error err() const;
  static std::optional<HttpError> of(const Error& e);
};

// The windows (30 s offline, 10 s before a probe) are measured on the steady
// clock, so a wall clock set forward or back neither ends nor stretches them;
// the wall clock gives only `since`, which the status shows.
class NetState {
 public:
  using Now = std::function<Time()>;
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // Starts reachable, `since` the first reading of `now`, never checked.
  // An empty `steady` is the steady clock.
  explicit NetState(Now now = Time::Now, SteadyNow steady = {});
  NetState(const NetState&) = delete;
  NetState& operator=(const NetState&) = delete;

  // The server answered (whatever the status).
  void ok();
  // An attempt got no answer; `err` (when given) becomes the last error.
  void fail(const std::optional<Error>& err);
  // Take the server to be reachable now, without waking the sync.
  void reset();
  // True while the server is down and the last attempt ended less than 30 s ago.
  bool offline();
  NetSnapshot snapshot();
  // True when the prober should try: the server is down and the last attempt
  // ended at least 10 s ago.
  bool probeDue();

  // Signalled when `ok` turns the state from unreachable to reachable; read by
  // the sync loop only.
  Signal& back() { return back_; }

 private:
  // How long ago the last attempt ended; the longest duration when none did.
  std::chrono::steady_clock::duration sinceChecked() const QUILLO_REQUIRES(mu_);

  Now now_;
  SteadyNow steady_;
  mutable Mutex mu_;
  bool online_ QUILLO_GUARDED_BY(mu_) = true;
  Time since_ QUILLO_GUARDED_BY(mu_);
  // none until the first report
  std::optional<std::chrono::steady_clock::time_point> checked_ QUILLO_GUARDED_BY(mu_);
  std::string lastErr_ QUILLO_GUARDED_BY(mu_);
  Signal back_;
};

inline constexpr auto kOfflineWindow = std::chrono::seconds(30);
inline constexpr auto kProbeAfter = std::chrono::seconds(10);
inline constexpr auto kProbeTick = std::chrono::seconds(5);
inline constexpr auto kPingDeadline = std::chrono::seconds(6);

// One health request: GET <server>/api/health with `userAgent`, bounded by
// `deadline`. An answer other than 200 is an HttpError; no answer gives the
// client's error.
Result<void> ping(const Context& ctx, http::Client& client, std::string_view server,
                  std::string_view userAgent, Context::Clock::duration deadline = kPingDeadline);

using PingFunc = std::function<Result<void>(const Context& ctx, const std::string& server)>;

// The background prober: on every tick that finds a probe due, pings the
// server address that `server` gives at that moment and reports the outcome.
// Returns when `ctx` ends.
void probe(const Context& ctx, NetState& net, Ticker& ticks,
           const std::function<std::string()>& server, const PingFunc& ping);

}  // namespace quillo::agent
