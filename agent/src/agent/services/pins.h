// The documents each user pinned for offline use: a JSON object mapping
// document ids to true under "desktop:pins" in the user's namespace. The
// desktop API changes it; the sync reads it to keep those originals.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace quillo::store {
class Store;
}

namespace quillo::agent {

// The pin set of namespace `ns` as stored; a missing or unreadable entry gives
// an empty set, and members that are not true are left out. For readers that
// hold no Pins (the sync).
std::map<std::string, bool> readPins(const store::Store& st, std::string_view ns);

// Safe for any thread. A change reads, edits and writes back the whole set;
// changes are serialised so that two concurrent pins never undo each other.
class Pins {
 public:
  // The store outlives the set.
  explicit Pins(const store::Store& st) : store_(st) {}
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  // The pin set of namespace `ns`; a missing or unreadable entry gives an
  // empty set, and members that are not true are left out.
  std::map<std::string, bool> pins(std::string_view ns) const;
  // Adds `id` to the set (pinned) or removes it, and stores the whole set.
  // On failure the stored set stays as it was.
  Result<void> change(std::string_view ns, std::string_view id, bool pinned);

 private:
  const store::Store& store_;
  // Held across one read, edit and write of a set; it guards no member, the
  // store holds the sets.
  Mutex changeMu_;
};

}  // namespace quillo::agent
