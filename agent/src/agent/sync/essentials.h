// The answers the web application needs on its first screens, fetched by
// every pass and stored where the pass-through's cache looks for them, so
// that those screens open while the server cannot be reached.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/services/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace quillo::agent {

class Upstream;

// Asked without a token and kept in "server|<server>".
inline constexpr std::array<std::string_view, 2> kPublicEssentials = {"/api/setup/status",
                                                                      "/api/auth/signup/status"};
// Asked with the user's token and kept in the user's namespace.
inline constexpr std::array<std::string_view, 4> kUserEssentials = {
    "/api/me", "/api/home", "/api/documents/todo/count", "/api/oracle/history"};

// Stores a JSON answer as the pass-through would have cached it: status 200,
// "application/json; charset=utf-8", fetched now.
Result<void> putAnswer(const store::Store& st, const std::string& ns, std::string_view key,
                       std::string_view body);

// Fetches and stores every essential answer in order; a path that fails is
// skipped and keeps its older answer. Reports nothing.
// The public ones are asked without a token (`Upstream::fetchAs`).
void saveEssentials(Upstream& up, const store::Store& st, const Context& ctx,
                    const std::string& server, const Ident& id);

}  // namespace quillo::agent
