/*
 * Judges which answers may be cached and whether the disk has room for them, and clears a user's
 * kept data. Streamed writes are only counted until they cross a step, then go through the same
 * free-space check as single large writes.
 */
#include "agent/passthrough/cache.h"

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/strings.h"

namespace quillo::agent {

bool plain(const http::Headers& answer) {
  if (!answer.Has("Content-Encoding")) return true;
  return AsciiEqualFold(answer.Get("Content-Encoding"), "identity");
}

bool cacheExcluded(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kExcluded = {
      "/api/search",         "/api/queue/",           "/api/instance/", "/api/admin/",
      "/api/setup/restore/", "/api/batch-chat/jobs/", "/api/breaker/",  "/api/health",
  };
  for (std::string_view e : kExcluded) {
    // An entry ending in a slash excludes everything below it; the others match whole, so
    // "/api/health/x" is not excluded.
    if (e.back() == '/' ? HasPrefix(path, e) : path == e) return true;
  }
  return false;
}

std::string dropLocalData(const store::Store& st, const Ident& id) {
  const std::string ns = id.ns();
  const std::string queued = st.Path(ns, kOutboxKey);
  std::string failed;
  auto note = [&](const Result<void>& r) {
    if (!r) failed += (failed.empty() ? "" : "; ") + r.error().Text();
  };
  note(st.Drop(ns, [&](const std::string& path) { return path == queued; }));
  // Runs even when the first removal failed, so one error does not leave the files behind.
  note(st.Drop(filesNamespace(id)));
  return failed;
}

namespace {
constexpr std::int64_t kReserve = 64 << 20;
}  // namespace

Result<void> StreamRoom::Wrote(std::int64_t bytes) {
  // fetch_add hands each caller its own span of the count, so concurrent writers cannot both miss
  // a crossing: 15 MiB counted plus 2 MiB goes from step 0 to 1 and checks.
  const std::int64_t before = counted_.fetch_add(bytes);
  if ((before + bytes) / kLargeWrite == before / kLargeWrite) return Ok();
  return roomFor(st_, kLargeWrite, free_);
}

Result<void> roomFor(const store::Store& st, std::int64_t bytes, const FreeSpace& free) {
  if (bytes < kLargeWrite) return Ok();
  auto left = free ? free(st.root()) : freeBytes(st.root());
  if (!left) return Fail(left.error());
  // A 16 MiB write passes with 80 MiB free and fails with 79.
  if (*left - kReserve < bytes) {
    return Fail("not enough free disk space for " + std::to_string(bytes) + " bytes");
  }
  return Ok();
}

}  // namespace quillo::agent
