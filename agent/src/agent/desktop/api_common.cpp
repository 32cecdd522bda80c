/*
 * Handlers get either a JSON object or an error to answer with: readObject checks the method, then
 * the syntax, then the kind of value.
 */
#include "agent/desktop/api_common.h"

#include "agent/services/config.h"
#include "http/answers.h"

namespace quillo::agent {

void fail(http::ResponseWriter& w, int status, std::string_view text) {
  http::writeJSON(w, status, JsonMap{{"error", text}});
}

void ok(http::ResponseWriter& w) { http::writeJSON(w, 200, JsonMap{{"ok", true}}); }

Result<Json> readObject(http::Request& r) {
  if (r.method != "POST") return Fail(std::string("no body"));
  Json v;
  if (auto read = http::jsonBody(r, v); !read) return Fail(read.error());
  // Must precede the object check, which null would fail.
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Fail(std::string("not a JSON object"));
  return v;
}

std::optional<Ident> activeUser(ConfigStore& cfg, Idents& ids) {
  // Looked up anew at each call, so a user kept across a server change can be stale.
  return ids.active(cfg.get().Server);
}

}  // namespace quillo::agent
