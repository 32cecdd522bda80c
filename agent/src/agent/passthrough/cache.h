// What the pass-through decides about keeping an answer (where it goes is
// cache_layout.h's), and the removal of what the agent keeps for a user.
#pragma once

#include <atomic>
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

// Writes from this size up are weighed against the disk's free space.
inline constexpr std::int64_t kLargeWrite = 16 << 20;

// Whether the store has room for a write of `bytes`: a write of kLargeWrite
// or more needs that much free space and 64 MiB besides. `free` empty: the
// operating system's count.
Result<void> roomFor(const store::Store& st, std::int64_t bytes, const FreeSpace& free = {});

// The room of writes that go on, whose length nobody told or told right (a
// copy that streams in, or the many small entries of a long list): `Wrote`,
// before each write, asks roomFor for kLargeWrite whenever the bytes counted
// pass another multiple of it, so that the writes stop (fail) while the disk
// still has the reserve free. Safe for any number of threads.
class StreamRoom {
 public:
  explicit StreamRoom(const store::Store& st, FreeSpace free = {})
      : st_(st), free_(std::move(free)) {}
  Result<void> Wrote(std::int64_t bytes);

 private:
  const store::Store& st_;
  const FreeSpace free_;
  std::atomic<std::int64_t> counted_{0};
};

// True when the answer carries no content encoding of its own.
bool plain(const http::Headers& answer);

// True for the paths whose GET answers are never cached.
bool cacheExcluded(std::string_view path);

}  // namespace quillo::agent
