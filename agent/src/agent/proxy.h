// The pass-through of the web application's API calls to the server: the
// forwarding of a request, the filtering of the server's answer headers, the
// caching of GET answers while they stream past, and the small pieces of
// request plumbing that every server-facing handler shares.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "agent/query.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/headers.h"
#include "http/server.h"

namespace quillo::agent {

// Bodies read whole: a sign-in answer and a JSON request body.
inline constexpr std::size_t kSmallBodyLimit = 1 << 20;
// An answer cached by its declared length, and a body read by `fetch`.
inline constexpr std::size_t kFetchLimit = 32 << 20;

// The document's own file; group 1 is the id.
const RE2& docFileRE();
// A document or one of its texts; group 1 is the id, group 2 "text",
// "markdown", "html" or empty.
const RE2& docPathRE();

// The request's bearer token: from "Authorization: Bearer ...", else the
// first "token" parameter; possibly empty.
std::string tokenOf(const http::Request& r);

// The store key of a cached answer: the decoded path, followed by the sorted
// query without "token" when anything else is left of it.
std::string cacheKey(std::string_view path, std::string_view rawQuery);
inline std::string cacheKey(const http::Request& r) { return cacheKey(r.path, r.rawQuery); }

// True when the answer carries no content encoding of its own.
bool plain(const http::Headers& answer);

// True for the paths whose GET answers are never cached.
bool cacheExcluded(std::string_view path);

// True for the headers that belong to one connection and are never passed on.
bool hopByHop(std::string_view name);

// The headers that go to the server with a forwarded request: the client's,
// without those that name the client's origin, its cookies and its framing,
// and with `agentUA` added to the User-Agent.
http::Headers forwardHeaders(const http::Headers& client, std::string_view agentUA);

// The URL of a forwarded request: the server address, the decoded path (its
// bytes encoded again where a path needs it) and the raw query as received.
std::string forwardURL(std::string_view server, std::string_view path, std::string_view rawQuery);

// Adds the server's answer headers to the local answer, without the ones that
// must not reach the window, and turns a Location on the server into a path.
void copyResponseHeaders(http::Headers& local, const http::Headers& server,
                         std::string_view serverAddr);

// Background work started by request handlers (identity look-ups, indexing):
// each task runs on a thread of its own with the group's context, which ends
// when the group goes away; the group then waits for its tasks.
class taskGroup {
 public:
  taskGroup();
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  void go(std::function<void(const Context& ctx)> fn);
  // Waits until no task runs.
  void wait();

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the running tasks
};

// Decodes the first JSON value of the request body, read through a 1 MiB
// limit; what follows the value is ignored.
Result<void> jsonBody(http::Request& r, Json& dst);

}  // namespace quillo::agent
