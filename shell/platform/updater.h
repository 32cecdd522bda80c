// The application updater: release descriptions, download with progress,
// minisign verification, installer start and restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::platform {

// The updater's settings from the application context.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // Base64 of a minisign public-key file
  bool require_signed_version = true;  // the signature must name the offered version
  bool insecure_transport = false;     // endpoints may use plain http
  std::string install_mode = "passive";
};

// One check: what the shell asks for.
struct UpdateRequest {
  std::vector<std::string> endpoints;  // in order; templates as above
  std::chrono::milliseconds timeout{30000};
  std::string current_version;
  // Runs right before the installer is started (stops the agent).
  std::function<void()> before_exit;
};

// An update that a check found, with the request that found it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // publication date in display form
  std::string url;
  std::string signature;
  UpdateRequest request;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the endpoints in order: an update (a greater version), nullopt (204 or
  // not newer), or the error of the last failure. Blocks: call from a task.
  virtual Result<std::optional<Release>> check(const UpdateRequest& request) = 0;
  // Downloads `release` (on_chunk per chunk: its length and the announced
  // size), calls on_downloaded once the last byte is in, verifies the
  // signature, prepares the install and runs before_exit only right before
  // the new version takes the old one's place. A package that fails
  // verification is never opened; a failure before before_exit leaves the
  // agent running. Success means the new version is in place
  // and the shell should restart; an updater that hands over to an installer
  // process ends the process instead and never returns. Blocks: call from a task.
  virtual Result<void> download_and_install(
      const Release& release,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_downloaded) = 0;
};

}  // namespace quillo::platform
