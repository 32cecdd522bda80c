/*
 * Reads a namespace's pin set from one JSON object in the store and, for a change, writes the
 * whole object back under a lock.
 */
#include "agent/services/pins.h"

#include "agent/services/cache_layout.h"

#include "base/json.h"
#include "store/store.h"

namespace quillo::agent {

std::map<std::string, bool> readPins(const store::Store& st, std::string_view ns) {
  std::map<std::string, bool> out;
  Json set;
  if (!st.ReadJSON(ns, kPinsKey, set) || !set.is_object()) return out;
  for (const auto& [id, v] : set.items()) {
    if (v.is_boolean() && v.get<bool>()) out[id] = true;
  }
  return out;
}

std::map<std::string, bool> Pins::pins(std::string_view ns) const { return readPins(store_, ns); }

Result<void> Pins::change(std::string_view ns, std::string_view id, bool pinned) {
  MutexLock lock(changeMu_);
  // The tolerant read applies here too: members that are not true vanish from the stored object
  // with the next change. Removing an id that is not pinned still writes the set.
  std::map<std::string, bool> set = pins(ns);
  if (pinned) {
    set[std::string(id)] = true;
  } else {
    set.erase(std::string(id));
  }
  JsonMap out = JsonMap::object();
  for (const auto& [k, v] : set) out[k] = v;
  return store_.PutJSON(ns, kPinsKey, out);
}

}  // namespace quillo::agent
