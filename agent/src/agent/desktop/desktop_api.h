// The desktop API under /__desktop/api/: the JSON calls through which the
// agent's own pages (and the injected script) see and steer the desktop side.
// This handler holds the rules every call follows and the table of names;
// each group of calls is a class of its own with the services it uses
// (status_api.h, connection_api.h, documents_api.h, outbox_api.h). Every
// request has passed the guard; one whose fetch metadata names another site
// (or another port: "same-site") is refused, and only a POST (of JSON)
// changes anything.
#pragma once

#include <string_view>

#include "agent/services/route_handler.h"
#include "http/server.h"

namespace quillo::agent {

class StatusAPI;
class ConnectionAPI;
class DocumentsAPI;
class OutboxAPI;

inline constexpr std::string_view kDesktopAPIPrefix = "/__desktop/api/";

// Safe for any thread: every request runs on its own, and the groups protect
// themselves. The groups outlive it.
class DesktopAPI : public RouteHandler {
 public:
  DesktopAPI(StatusAPI& status, ConnectionAPI& connection, DocumentsAPI& documents,
             OutboxAPI& outbox)
      : status_(status), connection_(connection), documents_(documents), outbox_(outbox) {}

  // handleDesktopAPI: the method and content-type rules, then the name.
  void serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  StatusAPI& status_;
  ConnectionAPI& connection_;
  DocumentsAPI& documents_;
  OutboxAPI& outbox_;
};

}  // namespace quillo::agent
