// The desktop API under /__desktop/api/: the JSON calls through which the
// agent's own pages (and the injected script) see and steer the desktop side:
// the server connection, the offline copy, pinned and opened documents,
// queued uploads and updates. Every request has passed the guard; one whose
// fetch metadata names another site (or another port: "same-site") is
// refused, and only a POST (of JSON) changes anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/services/identity.h"
#include "agent/services/route_handler.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace quillo::store {
class Store;
}
namespace quillo::index {
class Index;
}

namespace quillo::agent {

class ConfigStore;
class NetState;
class Idents;
class ShellLink;
class Upstream;
class LoadedDocs;
class Pins;

inline constexpr std::string_view kDesktopAPIPrefix = "/__desktop/api/";

// The value of the `filename` parameter of a Content-Disposition value; its
// RFC 2231 / 5987 form (`filename*`) wins when present and decodable. Empty
// when there is none or the value does not parse.
std::string filenameOf(std::string_view contentDisposition);

// What the API asks of the sync and of the outbox, which sit above it. Each
// is optional: an empty one is a part of the agent that is not there (the
// agent built without it, or a test), and the API then answers as if that
// part had nothing to say: no pass to wake, the zero sync status, an empty
// outbox.
struct DesktopHooks {
  // Wakes the sync loop; never blocks.
  std::function<void()> kick;
  // The user's sync status record (running, phase, done, ...).
  std::function<Json(const Ident&)> syncStatus;
  // Resets the user's sync status and cancels a pass of that user, before
  // the user's local data is removed.
  std::function<void(const Ident&)> forgetSync;
  // Measures the user's storage again (the sizes the status shows).
  std::function<void(const Ident&)> measure;
  // Starts trimming the user's original files to the size cap on a task of
  // its own; returns at once.
  std::function<void(const Ident&)> trimFiles;
  // The user's queued uploads, oldest first, as a JSON array.
  std::function<Json(const Ident&)> outbox;
  // Drops every queued upload of the user whose id is `id`, body and item.
  std::function<void(const Ident&, std::string_view id)> outboxRemove;
  // Fetches the document's original into the user's files namespace, bound
  // to `ctx`.
  std::function<Result<void>(const Context& ctx, const Ident&, std::string_view docID)> saveFile;
  // A file name safe on the file system ("document" for an empty one).
  std::function<std::string(std::string_view name)> safeName;
  // Opens `path` with the system's default application.
  std::function<Result<void>(const std::string& path)> openWithSystem;
};

// The services the API works on; all of them outlive it.
struct DesktopServices {
  ConfigStore& cfg;
  const store::Store& store;
  index::Index& idx;
  NetState& net;
  Idents& ids;
  ShellLink& shell;
  Upstream& upstream;
  LoadedDocs& docs;
  Pins& pins;
  std::string version;  // the agent's version text
  std::string dataDir;  // opened copies go to <dataDir>/opened
};

// Safe for any thread: every request runs on its own, and the services
// protect themselves.
class DesktopAPI : public RouteHandler {
 public:
  DesktopAPI(DesktopServices s, DesktopHooks hooks);

  // handleDesktopAPI: the method and content-type rules, then the name.
  void serve(http::ResponseWriter& w, http::Request& r) override;

  // The record of "status", which the pages and the injected script poll.
  // Its "update" member is a placeholder: the shell's snapshot goes out as the
  // text it came as (writeStatus).
  Json status();
  // The status answer, the shell's snapshot in place.
  void writeStatus(http::ResponseWriter& w);

 private:
  struct DocRequest;

  void handleTest(http::ResponseWriter& w, http::Request& r);
  void handlePrefs(http::ResponseWriter& w, http::Request& r);
  void handleClear(http::ResponseWriter& w);
  void handleConnect(http::ResponseWriter& w, http::Request& r);
  void handleDoc(http::ResponseWriter& w, http::Request& r);
  void handlePin(http::ResponseWriter& w, http::Request& r);
  void handleOpen(http::ResponseWriter& w, http::Request& r);
  void handleOfflineList(http::ResponseWriter& w);
  void handleOutboxRemove(http::ResponseWriter& w, http::Request& r);
  // The active user, the id and `pinned` of a "doc", "pin" or "open"
  // request; none when it has already answered.
  std::optional<DocRequest> docRequest(http::ResponseWriter& w, http::Request& r);
  // The active user of the configured server.
  std::optional<Ident> activeUser();
  void kick();

  DesktopServices s_;
  DesktopHooks hooks_;
};

}  // namespace quillo::agent
