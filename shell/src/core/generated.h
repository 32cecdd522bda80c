// What the build made from the shell's configuration file, its capability
// files and the front-end folder (tools/make_context.cpp writes the source).
// Only build_context reads it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quillo::shell {

struct GeneratedFile {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // the file's bytes, compressed
  std::size_t size = 0;     // before compression
};

struct GeneratedRule {
  std::string_view command;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> remote;
};

struct Generated {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
  std::string_view csp;  // the configured policy, before the IPC origin and the digests
  std::string_view frontend_dist;
  std::span<const std::string_view> script_digests;  // "'sha256-<base64>'" per script file
  std::span<const GeneratedFile> files;
  std::span<const std::string_view> bundle_icons;
  std::span<const std::string_view> external_bin;
  std::span<const GeneratedRule> allowed;
  std::span<const GeneratedRule> denied;
  std::string_view updater_json;  // the "updater" section as JSON text
};

const Generated& generated();

}  // namespace quillo::shell
