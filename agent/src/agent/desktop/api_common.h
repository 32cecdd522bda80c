// What the endpoint groups of the desktop API share: its answers, the reading
// of a request's JSON object, and the active user.
#pragma once

#include <optional>
#include <string_view>

#include "agent/services/identity.h"
#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace quillo::agent {

class ConfigStore;

// {"error": text} with `status`.
void fail(http::ResponseWriter& w, int status, std::string_view text);
// {"ok": true}.
void ok(http::ResponseWriter& w);

// The request's JSON object. A body that is empty, cut off, not JSON or a
// JSON value other than an object or null is an error; null reads as {}. Only
// a POST has one: its content type was checked, a GET's never is.
Result<Json> readObject(http::Request& r);

// The active user of the configured server.
std::optional<Ident> activeUser(ConfigStore& cfg, Idents& ids);

}  // namespace quillo::agent
