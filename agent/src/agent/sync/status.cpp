/*
 * Turns a status into one JSON object; the counters and the running flag are written even when
 * zero or false, only empty texts and times are omitted.
 */
#include "agent/sync/status.h"

namespace quillo::agent {

Json SyncStatus::toJSON() const {
  Json j = Json::object();
  j["running"] = Running;
  if (!Phase.empty()) j["phase"] = Phase;
  j["done"] = Done;
  j["total"] = Total;
  if (!LastOK.IsZero()) j["last_ok"] = LastOK.RFC3339();
  if (!LastError.empty()) j["last_error"] = LastError;
  j["docs"] = Docs;
  j["saved"] = Saved;
  j["files"] = Files;
  j["file_bytes"] = FileBytes;
  j["data_bytes"] = DataBytes;
  j["all_bytes"] = AllBytes;
  return j;
}

}  // namespace quillo::agent
