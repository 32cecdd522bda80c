// Saving and restoring the size, position and maximised state of windows.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/window.h"

namespace quillo::platform {

struct WindowStateSettings {
  // The file in the application's config folder.
  std::string file_name = ".window-state.json";
  bool size = true;
  bool position = true;
  bool maximized = true;
  // Visibility, decorations and full screen are never saved.
};

// What is saved for one window.
struct SavedWindow {
  Size inner_size;
  Position position;
  bool maximized = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

// The state file: a JSON object by window label,
// {"main":{"width":1280,"height":820,"x":320,"y":130,"maximized":false}}.
// Shared by every implementation, so the file means the same everywhere.
class WindowStateFile {
 public:
  explicit WindowStateFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Every saved window; a missing file is an empty map, a damaged one an error.
  Result<std::map<std::string, SavedWindow>> load() const;
  // Replaces the file (Env::replaceFile, mode 0600, unflushed).
  Result<void> save(const std::map<std::string, SavedWindow>& windows) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillo::platform
