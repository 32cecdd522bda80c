/*
 * Drops one queued upload of the active user, named by "id" in the posted object; a wrong method,
 * no user or an unreadable body gets 400 before the queue is touched.
 */
#include "agent/desktop/outbox_api.h"

#include <optional>
#include <string>

#include "agent/desktop/api_common.h"
#include "agent/outbox/outbox.h"

namespace quillo::agent {

void OutboxAPI::handleOutboxRemove(http::ResponseWriter& w, http::Request& r) {
  std::optional<Ident> id = activeUser(cfg_, ids_);
  std::string itemID;
  if (r.method != "POST" || !id) return fail(w, 400, "bad request");
  auto body = readObject(r);
  if (!body || !ReadMember(*body, "id", itemID)) return fail(w, 400, "bad request");
  outbox_.remove(*id, itemID);
  ok(w);
}

}  // namespace quillo::agent
