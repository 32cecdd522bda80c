// The desktop API's call about queued uploads: "outbox/remove" drops one
// (the status record lists them).
#pragma once

#include "http/server.h"

namespace quillo::agent {

class ConfigStore;
class Idents;
class Outbox;

// Safe for any thread; the services given outlive it.
class OutboxAPI {
 public:
  OutboxAPI(ConfigStore& cfg, Idents& ids, Outbox& outbox)
      : cfg_(cfg), ids_(ids), outbox_(outbox) {}

  void handleOutboxRemove(http::ResponseWriter& w, http::Request& r);

 private:
  ConfigStore& cfg_;
  Idents& ids_;
  Outbox& outbox_;
};

}  // namespace quillo::agent
