// What the shell asks of the system about the user and its own files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The user's preferred UI languages, most preferred first, as language tags
  // ("he-IL", "en-US"); possibly empty.
  virtual std::vector<std::string> preferred_languages() const = 0;
  // The process's command line, program path first.
  virtual std::vector<std::string> args() const = 0;
  // The per-user folders derived from the application identifier; each is
  // created on first use (mode 0700). Fail when the system names no home.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  virtual Result<std::filesystem::path> app_log_dir() const = 0;
};

}  // namespace quillo::platform
