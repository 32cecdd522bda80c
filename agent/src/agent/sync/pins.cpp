/*
 * Copies a user's stored pins into a map ordered by document id.
 */
#include "agent/sync/pins.h"

namespace quillo::agent {

std::map<std::string, bool> pins(const store::Store& st, const Ident& id) {
  std::map<std::string, bool> out;
  Json j;
  if (!st.ReadJSON(id.ns(), kPinsKey, j) || !j.is_object()) return out;
  for (const auto& [docID, pinned] : j.items()) {
    // False is kept too, so presence alone is no pin.
    if (pinned.is_boolean()) out[docID] = pinned.get<bool>();
  }
  return out;
}

}  // namespace quillo::agent
