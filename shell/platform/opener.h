// Opening URLs and files with the system's default handler.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quillo::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `url` to the system's default handler for its scheme. Any thread.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
};

}  // namespace quillo::platform
