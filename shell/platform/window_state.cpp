#include "platform/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/io.h"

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
      if (it != w.end() && it->is_number_integer()) v = it->get<int>();
    };
    SavedWindow s;
    num("width", s.inner_size.width);
    num("height", s.inner_size.height);
    num("x", s.position.x);
    num("y", s.position.y);
    if (auto it = w.find("maximized"); it != w.end() && it->is_boolean())
      s.maximized = it->get<bool>();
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
  std::string text = doc.dump();
  std::string tmp = path_.string() + ".tmp";
  auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return Fail(fd.error());
  FdStream out(fd->get());
  if (auto w = out.Write(text.data(), text.size()); !w) return w;
  if (auto c = fd->Close(); !c) return c;
  if (std::rename(tmp.c_str(), path_.c_str()) != 0)
    return Fail(Error::FromErrno("rename " + path_.string(), errno));
  return Ok();
}

}  // namespace quillo::platform
