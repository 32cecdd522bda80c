/*
 * Converts between the map of saved windows and one JSON object keyed by window label. Loading is
 * strict about the document and lenient about its entries: text that is not a JSON object fails,
 * while an unusable entry is skipped. Saving writes the whole map, so a label absent from it is
 * gone from the file afterwards.
 */
#include "platform/window_state.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace quillo::platform {

Result<std::map<std::string, SavedWindow>> WindowStateFile::load() const {
  std::map<std::string, SavedWindow> out;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Error(path_.string() + ": not a window state file"));
  for (const auto& [label, w] : doc.items()) {
    if (!w.is_object()) continue;
    auto num = [&](const char* key, int& v) {
      auto it = w.find(key);
      // A missing or non-integer value leaves the field as it was; 1280.0 is a float in JSON and
      // counts as missing.
      if (it != w.end() && it->is_number_integer()) v = it->get<int>();
    };
    SavedWindow s;
    num("width", s.inner_size.width);
    num("height", s.inner_size.height);
    num("x", s.position.x);
    num("y", s.position.y);
    if (auto it = w.find("maximized"); it != w.end() && it->is_boolean())
      s.maximized = it->get<bool>();
    // Width and height must be positive, but a position may be negative, as on a monitor left of
    // the main one.
    if (s.inner_size.width <= 0 || s.inner_size.height <= 0) continue;
    out[label] = s;
  }
  return out;
}

Result<void> WindowStateFile::save(const std::map<std::string, SavedWindow>& windows) const {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, s] : windows) {
    doc[label] = {{"width", s.inner_size.width},
                  {"height", s.inner_size.height},
                  {"x", s.position.x},
                  {"y", s.position.y},
                  {"maximized", s.maximized}};
  }
  // Unflushed: a window's size is not worth a flush of the disk at every save.
  return Env::Posix().replaceFile(path_.string(), doc.dump(), {.mode = 0600, .sync = false});
}

}  // namespace quillo::platform
