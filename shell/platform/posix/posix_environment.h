// The user's languages and the application's per-user folders on a freedesktop
// system: $XDG_DATA_HOME/<identifier> (default ~/.local/share), its "logs"
// folder, and $XDG_CONFIG_HOME/<identifier> (default ~/.config).
#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"

namespace quillo::platform::posix {

class PosixEnvironment final : public Environment {
 public:
  explicit PosixEnvironment(std::vector<std::string> args) : args_(std::move(args)) {}
  // Set once, when the application is built, before any folder is asked for.
  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }

  std::vector<std::string> preferred_languages() const override;
  std::vector<std::string> args() const override { return args_; }
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> app_log_dir() const override;

 private:
  Result<std::filesystem::path> folder(const char* xdg, const char* fallback,
                                       const char* sub) const;
  std::vector<std::string> args_;
  std::string identifier_;
};

// "he_IL.UTF-8@euro" -> "he-IL"; "" for "C", "POSIX" and empty texts.
std::string locale_to_tag(std::string_view locale);
// The languages of a locale environment, most preferred first: LANGUAGE
// (colon-separated) when set, else the first of LC_ALL, LC_MESSAGES, LANG.
std::vector<std::string> languages_from(const char* language, const char* lc_all,
                                        const char* lc_messages, const char* lang);

}  // namespace quillo::platform::posix
