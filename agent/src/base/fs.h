// File-system helpers shared by the agent's parts.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace quillo {

// Creates `dir` and its missing parents with `mode` on the operating
// system's file system (Env::Posix); existing ones stay as
// they are.
Result<void> mkdirAll(const std::string& dir, mode_t mode);

}  // namespace quillo
