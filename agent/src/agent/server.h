// What every handler of the agent's local server shares: the JSON and plain
// answers, redirects, random texts, request parsing helpers, and the serving
// loop with its orderly stop. The route table and the guard are members of
// Agent (agent.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/query.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/headers.h"
#include "http/server.h"

namespace quillo::agent {

inline constexpr std::string_view kSessionCookie = "quillo_desktop";
inline constexpr std::string_view kEnterPath = "/__desktop/enter";

// Plain answers of the guard and the router.
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kAppOnly = "This address is only for the Quillo app.";
inline constexpr std::string_view kNotFound = "404 page not found";

// The JSON answer of every handler: no-store, the value and a line feed.
void writeJSON(http::ResponseWriter& w, int status, const Json& v);
void writeJSON(http::ResponseWriter& w, int status, const JsonMap& v);
// `text` and a line feed as text/plain, not to be sniffed as anything else.
void writePlain(http::ResponseWriter& w, int status, std::string_view text);
// A redirect to a path of this origin: the part before "?" is cleaned (final
// "/" kept), bytes outside ASCII are percent-encoded, and a GET also gets a
// short HTML body that links to the target.
void redirect(http::ResponseWriter& w, const http::Request& r, std::string_view url, int status);

// 2n lower-case hexadecimal digits from n secure random bytes. The program
// cannot go on without its generator, so a failure ends it.
std::string randomHex(std::size_t n);

// The lexical cleaning of a rooted path: "." and ".." segments resolved and
// repeated slashes joined ("/" for nothing left).
std::string cleanSlashPath(std::string_view p);
// The router's form: a missing leading "/" added, the final "/" kept.
std::string cleanPath(std::string_view p);
// A path as a URL path: everything but unreserved characters and
// "$&+,/:;=@" percent-encoded.
std::string escapePath(std::string_view p);

// The value of the first well-formed cookie called `name`; none when absent.
std::optional<std::string> cookieGet(const http::Headers& h, std::string_view name);

struct ServeOptions {
  // Once a request has begun, its headers must arrive within this time.
  std::chrono::milliseconds headerTimeout{15000};
  // How long running requests get to end once the stop has begun.
  std::chrono::milliseconds stopGrace{3000};
};

// Serves `handler` on `listener` until `stop` ends; then stops listening,
// cancels the requests in progress (their contexts derive from `stop`) and
// waits for them at most `stopGrace`. No error after that orderly stop.
Result<void> serveHTTP(const Context& stop, http::Listener& listener, http::Handler handler,
                       ServeOptions opts = {});

// True once a stop gave up waiting for requests that are still running; the
// process should then exit without tearing down what they use.
bool requestsOutlivedStop();

}  // namespace quillo::agent
