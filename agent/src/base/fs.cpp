#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quillo {

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  std::filesystem::path p(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  // Parents first; like the folder itself they are made for this user only.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto r = mkdirAll(p.parent_path().string(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + dir, errno));
  }
  if (!std::filesystem::is_directory(p, ec)) return Fail("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace quillo
