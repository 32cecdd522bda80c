/*
 * Passes directory creation on to the POSIX environment and turns statvfs block counts into a byte
 * count.
 */
#include "base/fs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "base/env.h"

namespace quillo {

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  return Env::Posix().mkdirAll(dir, mode);
}

Result<std::int64_t> freeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::FromErrno("statvfs " + path, errno));
  const auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  const unsigned long long blocks = st.f_bavail;
  const unsigned long long size = st.f_frsize;
  // Dividing tests the product before it is formed: with size 4096, more than 2251799813685247
  // blocks gives the int64 maximum, not a wrapped number.
  if (size != 0 && blocks > max / size) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * size);
}

}  // namespace quillo
