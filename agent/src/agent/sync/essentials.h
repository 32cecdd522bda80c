// The answers the web application needs on its first screens, fetched by
// every pass and stored where the pass-through's cache looks for them, so
// that those screens open while the server cannot be reached.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/identity.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::agent {

class Agent;

// Asked without a token and kept in "server|<server>".
inline constexpr std::array<std::string_view, 2> kPublicEssentials = {"/api/setup/status",
                                                                      "/api/auth/signup/status"};
// Asked with the user's token and kept in the user's namespace.
inline constexpr std::array<std::string_view, 4> kUserEssentials = {
    "/api/me", "/api/home", "/api/documents/todo/count", "/api/oracle/history"};

// The body of a 200 answer to a GET of `path` at `server` (at most 32 MiB).
// With a token this is `fetch`; without one the request carries only the
// user agent and leaves the reachability state alone.
Result<std::string> fetchAs(Agent& a, const Context& ctx, const std::string& server,
                            const std::string& token, std::string_view path);

// Fetches and stores every essential answer in order; a path that fails is
// skipped and keeps its older answer. Reports nothing.
void saveEssentials(Agent& a, const Context& ctx, const std::string& server, const Ident& id);

}  // namespace quillo::agent
