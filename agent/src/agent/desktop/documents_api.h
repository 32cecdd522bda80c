// The desktop API's calls about single documents: "doc" (what is kept of
// one), "pin" (keep its original offline, or no longer), "open" (a copy
// opened with the system's application) and "offline" (the pinned documents
// and those whose original is kept).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/services/identity.h"
#include "http/server.h"

namespace quillo::store {
class Store;
}
namespace quillo {
class TaskGroup;
}

namespace quillo::agent {

class ConfigStore;
class Idents;
class Upstream;
class LoadedDocs;
class Pins;
class Syncer;

// The value of the `filename` parameter of a Content-Disposition value; its
// RFC 2231 / 5987 form (`filename*`) wins when present and decodable. Empty
// when there is none or the value does not parse.
std::string filenameOf(std::string_view contentDisposition);

// Safe for any thread; the services given outlive it.
class DocumentsAPI {
 public:
  // Opened copies go to <dataDir>/opened.
  DocumentsAPI(ConfigStore& cfg, Idents& ids, const store::Store& st, Upstream& up,
               LoadedDocs& docs, Pins& pins, Syncer& sync, TaskGroup& background,
               std::string dataDir);

  void handleDoc(http::ResponseWriter& w, http::Request& r);
  void handlePin(http::ResponseWriter& w, http::Request& r);
  void handleOpen(http::ResponseWriter& w, http::Request& r);
  void handleOfflineList(http::ResponseWriter& w);

 private:
  struct DocRequest {
    Ident id;
    std::string docID;
    bool pinned = false;
  };
  // The active user, the id and `pinned` of a "doc", "pin" or "open"
  // request; none when it has already answered.
  std::optional<DocRequest> docRequest(http::ResponseWriter& w, http::Request& r);

  ConfigStore& cfg_;
  Idents& ids_;
  const store::Store& store_;
  Upstream& up_;
  LoadedDocs& docs_;
  Pins& pins_;
  Syncer& sync_;
  TaskGroup& background_;
  const std::string dataDir_;
};

}  // namespace quillo::agent
