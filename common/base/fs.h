// File-system helpers shared by the agent's parts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quillo {

// Creates `dir` and its missing parents with `mode` on the operating
// system's file system (Env::Posix); existing ones stay as
// they are.
Result<void> mkdirAll(const std::string& dir, mode_t mode);

// The bytes an unprivileged writer may still put on the file system that
// holds `path`.
Result<std::int64_t> freeBytes(const std::string& path);

}  // namespace quillo
