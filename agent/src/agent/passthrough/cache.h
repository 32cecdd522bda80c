// What the pass-through decides about keeping an answer (where it goes is
// cache_layout.h's), and the removal of what the agent keeps for a user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/services/cache_layout.h"
#include "agent/services/identity.h"
#include "http/headers.h"
#include "http/server.h"
#include "store/store.h"

namespace quillo::agent {

// Removes what the agent keeps for the user: their namespace (cached answers,
// the document list, sync versions, pins), but for the list of queued
// uploads, which waits with its bodies until the user is back, and their
// files. The texts of the removals that failed, joined by "; "; empty when
// everything went.
std::string dropLocalData(const store::Store& st, const Ident& id);

// Where free disk space is read (the file system holding a path); tests give
// their own.
using FreeSpace = std::function<Result<std::int64_t>(const std::string& path)>;

// Whether the store has room for a write of `bytes`: a write of 16 MiB or
// more needs that much free space and 64 MiB besides. `free` empty: the
// operating system's count.
Result<void> roomFor(const store::Store& st, std::int64_t bytes, const FreeSpace& free = {});

// True when the answer carries no content encoding of its own.
bool plain(const http::Headers& answer);

// True for the paths whose GET answers are never cached.
bool cacheExcluded(std::string_view path);

}  // namespace quillo::agent
