/*
 * Forwards directory creation to the POSIX environment and returns its result.
 */
#include "base/fs.h"

#include "base/env.h"

namespace quillo {

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  return Env::Posix().mkdirAll(dir, mode);
}

}  // namespace quillo
