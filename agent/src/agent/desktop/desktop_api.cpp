#include "agent/desktop/desktop_api.h"

#include <algorithm>
#include <string>

#include "agent/desktop/api_common.h"
#include "agent/desktop/connection_api.h"
#include "agent/desktop/documents_api.h"
#include "agent/desktop/outbox_api.h"
#include "agent/desktop/status_api.h"
#include "base/strings.h"

namespace quillo::agent {

void DesktopAPI::serve(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.path;
  name.remove_prefix(std::min(name.size(), kDesktopAPIPrefix.size()));
  // Only the origin's own pages may use the API: a page of another site, or
  // of another port of this computer, says so in its fetch metadata.
  if (const std::string site = r.headers.Get("Sec-Fetch-Site");
      site == "cross-site" || site == "same-site") {
    return fail(w, 403, "forbidden");
  }
  // Method and content type are checked before the name, so an unknown name
  // gets the same answers.
  if (r.method != "GET" && r.method != "POST") return fail(w, 405, "method not allowed");
  const bool post = r.method == "POST";
  // Byte for byte: a form or text body cannot be sent here by another site
  // without a preflight.
  if (post && !HasPrefix(r.headers.Get("Content-Type"), "application/json")) {
    return fail(w, 415, "send JSON");
  }

  // A GET must change nothing: a link, an image or a navigation can send one.
  if (name == "update/check" || name == "update/install") {
    if (!post) return fail(w, 405, "use POST");
    return connection_.handleUpdate(w, name);
  }
  if (name == "sync" || name == "clear") {
    if (!post) return fail(w, 405, "use POST");
    if (name == "clear") return connection_.handleClear(w);
    return connection_.handleSync(w);
  }
  if (name == "status") return status_.writeStatus(w);
  if (name == "test") return connection_.handleTest(w, r);
  if (name == "prefs") return connection_.handlePrefs(w, r);
  if (name == "connect") return connection_.handleConnect(w, r);
  if (name == "offline") return documents_.handleOfflineList(w);
  if (name == "doc") return documents_.handleDoc(w, r);
  if (name == "pin") return documents_.handlePin(w, r);
  if (name == "open") return documents_.handleOpen(w, r);
  if (name == "outbox/remove") return outbox_.handleOutboxRemove(w, r);
  fail(w, 404, "not found");
}

}  // namespace quillo::agent
