// The sync's status as the agent's pages see it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace quillo::agent {

struct SyncStatus {
  bool Running = false;
  std::string Phase;  // "list", "documents", "files" during a pass; else empty
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  Time LastOK;             // when the last successful pass ended; zero: none yet
  std::string LastError;   // of the last pass; emptied by a successful one
  std::int64_t Docs = 0;   // rows of the user's document list
  std::int64_t Saved = 0;  // documents whose details a pass stored
  std::int64_t Files = 0;
  std::int64_t FileBytes = 0;
  std::int64_t DataBytes = 0;
  std::int64_t AllBytes = 0;  // what keeping every listed file would take

  // The members in this order; "phase", "last_ok" and "last_error" left out
  // while empty.
  Json toJSON() const;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

}  // namespace quillo::agent
