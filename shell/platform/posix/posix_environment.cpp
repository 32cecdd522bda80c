/*
 * Derives language tags and per-user folders from environment variables. The language functions
 * work on the strings they are given, and only preferred_languages reads the environment for them.
 * The folder getters share one helper, which picks the base folder, appends the identifier and
 * creates the result on each call.
 */
#include "platform/posix/posix_environment.h"

#include <sys/stat.h>

#include <cstdlib>

namespace quillo::platform::posix {

std::string locale_to_tag(std::string_view locale) {
  // Cuts at whichever of the two comes first, so "C.UTF-8" becomes "C" and counts as no language.
  std::size_t end = locale.find_first_of(".@");
  std::string tag(locale.substr(0, end));
  if (tag == "C" || tag == "POSIX") return "";
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::vector<std::string> languages_from(const char* language, const char* lc_all,
                                        const char* lc_messages, const char* lang) {
  std::vector<std::string> out;
  auto add = [&](std::string_view locale) {
    std::string tag = locale_to_tag(locale);
    if (!tag.empty()) out.push_back(std::move(tag));
  };
  // LANGUAGE only counts when a locale is set at all, as gettext has it.
  const char* base = (lc_all && *lc_all)             ? lc_all
                     : (lc_messages && *lc_messages) ? lc_messages
                                                     : lang;
  // A base of "C" or "POSIX" gives an empty tag, so LANGUAGE is ignored and the result is empty.
  if (language && *language && base && *base && locale_to_tag(base) != "") {
    std::string_view list(language);
    // Empty entries add nothing: "de_AT::en" gives "de-AT" and "en".
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
    // A list without a usable entry, such as "C:", falls through to the base locale.
    if (!out.empty()) return out;
  }
  if (base && *base) add(base);
  return out;
}

std::vector<std::string> PosixEnvironment::preferred_languages() const {
  return languages_from(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                        std::getenv("LANG"));
}

Result<std::filesystem::path> PosixEnvironment::folder(const char* xdg, const char* fallback,
                                                       const char* sub) const {
  std::filesystem::path base;
  // A relative XDG path is passed over like an unset one, and HOME decides.
  if (const char* x = std::getenv(xdg); x && *x == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / fallback;
  } else {
    return Fail("no home folder");
  }
  // Needs the identifier to be set: with an empty one this would be the base folder itself, which
  // other programs share.
  std::filesystem::path dir = base / identifier_;
  if (sub) dir /= sub;
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("can't create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::filesystem::path> PosixEnvironment::app_data_dir() const {
  return folder("XDG_DATA_HOME", ".local/share", nullptr);
}
Result<std::filesystem::path> PosixEnvironment::app_config_dir() const {
  return folder("XDG_CONFIG_HOME", ".config", nullptr);
}
Result<std::filesystem::path> PosixEnvironment::app_log_dir() const {
  return folder("XDG_DATA_HOME", ".local/share", "logs");
}

}  // namespace quillo::platform::posix
