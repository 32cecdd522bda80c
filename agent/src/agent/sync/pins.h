// The documents a user pinned, whose files the sync keeps offline whatever
// the size cap.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/services/identity.h"
#include "store/store.h"

namespace quillo::agent {

// Store key of the pin set in the user's namespace: a JSON object from
// document id to true.
inline constexpr std::string_view kPinsKey = "desktop:pins";

// The user's pin set as a fresh copy; a missing or unreadable entry gives an
// empty one, and members that are not true or false are left out.
std::map<std::string, bool> pins(const store::Store& st, const Ident& id);

}  // namespace quillo::agent
