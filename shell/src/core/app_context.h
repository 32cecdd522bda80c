// The application context: the shell's settings, compiled in (see
// tools/make_context.cpp). Built once at start, read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/app_scheme.h"
#include "platform/updater.h"

namespace quillo::shell {

// The front-end files as the build carries them: path -> Brotli bytes.
struct AssetStore {
  std::map<std::string, std::string, std::less<>> files;
};

struct PackageInfo {
  std::string name;     // the product name
  std::string version;  // a semantic version
  std::string authors;
  std::string description;
  std::string package_name;  // also the program file's name
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // the keychain's service name, and names the per-user folders
  PackageInfo package;
  // The policy of pages of the app's origin, as configured plus the IPC origin.
  std::string csp;
  // "'sha256-<base64>'" of each script file, added to script-src of HTML pages.
  std::vector<std::string> script_digests;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string>
      external_bin;  // programs placed beside the shell ("binaries/quillo-agent")
  AssetStore assets;
  platform::AccessTable access;
  platform::UpdaterSettings updater;
};

// The front-end files that the build carries.
AssetStore embedded_assets();

// Makes the context from the compiled-in configuration and `assets`. Fails
// only when the compiled-in values do not read (a version that is no semantic
// version, an updater section that is no object).
Result<Context> build_context(AssetStore assets);

// True for "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build", numbers
// without leading zeros, as semantic versioning has it.
bool is_semver(std::string_view version);

// The policy of an HTML page of the app's origin: `csp` with `digests` added to
// its script-src (made when missing) and frame-src 'none' when it names none,
// so that no frame inside the start page can reach the command bridge.
std::string html_policy(std::string_view csp, const std::vector<std::string>& digests);

}  // namespace quillo::shell
