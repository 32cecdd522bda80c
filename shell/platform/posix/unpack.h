// Unpacking of an update package (a tar archive, gzip-compressed) into a new
// folder, with nothing taken on trust from the archive beyond names and bytes.
//
// What is made: regular files (mode 0755 when the archive gives any execute
// bit, else 0644), folders (0755) and symbolic links whose target stays inside
// the folder (relative, any ".." only at its start, never above the folder).
// Every other kind of entry (device, FIFO, hard link, ...) fails the unpack,
// and so do names that are absolute, hold "..", lead through a link, or hold
// a control character (a NUL, a line feed, ...), and links whose target holds
// one.
// Owners, set-user-ID, set-group-ID and sticky bits are never applied, so a
// package unpacked as root makes nothing that runs with more rights.
//
// Bounds: at most `max_bytes` of file contents and `max_entries` entries;
// a larger archive fails before it fills the disk. On failure the folder
// holds part of the archive: the caller removes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::platform::posix {

struct UnpackLimits {
  std::uint64_t max_bytes = 512ull << 20;
  std::size_t max_entries = 10000;
};

// A size limit as the error texts give it: "512 MiB", or "1000 bytes".
std::string limit_text(std::uint64_t bytes);

// Unpacks the archive read from `fd` (from where it stands) into the existing,
// empty folder `into`. Gives the entries made, as paths relative to `into`,
// folders ending in "/", in the archive's order. An entry named `skip` at the
// top, of any kind, is read over and not made, and so is everything below it.
Result<std::vector<std::string>> unpack_archive(int fd, const std::filesystem::path& into,
                                                const UnpackLimits& limits,
                                                const std::string& skip = "");

}  // namespace quillo::platform::posix
