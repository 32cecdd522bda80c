// The desktop API's "status": the record the pages and the injected script
// poll (the connection, the user, reachability, the sync, the offline copy,
// the queued uploads and the shell's update snapshot).
#pragma once

#include <string>

#include "base/json.h"
#include "http/server.h"

namespace quillo::index {
class Index;
}

namespace quillo::agent {

class ConfigStore;
class Idents;
class NetState;
class ShellLink;
class Pins;
class Syncer;
class Outbox;

// Safe for any thread; the services given outlive it.
class StatusAPI {
 public:
  StatusAPI(ConfigStore& cfg, Idents& ids, NetState& net, ShellLink& shell, index::Index& idx,
            Pins& pins, Syncer& sync, Outbox& outbox, std::string version);

  // The record of "status". Its "update" member is a placeholder: the shell's
  // snapshot goes out as the text it came as (writeStatus).
  Json status();
  // The status answer, the shell's snapshot in place.
  void writeStatus(http::ResponseWriter& w);

 private:
  ConfigStore& cfg_;
  Idents& ids_;
  NetState& net_;
  ShellLink& shell_;
  index::Index& idx_;
  Pins& pins_;
  Syncer& sync_;
  Outbox& outbox_;
  const std::string version_;  // the agent's version text
};

}  // namespace quillo::agent
