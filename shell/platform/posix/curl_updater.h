// The application updater on this system: release descriptions over HTTP(S)
// with libcurl, minisign verification with libsodium, and an installer that
// swaps the installed folder for the one in the package.
//
// Time limits: the request's timeout bounds a whole check (every endpoint
// together). For the package it bounds the connection and each wait for data
// (a transfer stalled that long fails), not the whole transfer, so a big
// package on a slow line still arrives; its size is bounded instead.
//
// The package is an archive (tar, gzip) of the installed folder: the shell's
// executable at its top with the agent beside it. It is written to an
// unnamed temporary file (at most `max_package` bytes, announced or received)
// and hashed as it arrives; only once the signature over that digest, its key
// and its version hold is it unpacked (unpack.h: plain files, folders and
// links inside, within its limits), from the same open file, into a folder
// beside the installed one. Only then is the before-exit hook run (it stops
// the agent), and the new folder takes the installed folder's place in one
// exchange of names.
//
// Ownership: an install replaces the whole folder, so it only ever replaces a
// folder that a package made. Such a folder holds `.quillo-files`, the list
// of its entries (one a line, folders ending in "/"): every install writes it
// from what it unpacked, and a release package carries one, so a folder
// unpacked from it by hand can be updated. A folder without the list, with a
// line in it that is no plain relative path inside the folder (empty,
// absolute, with a "." or ".." part or a control character), or holding
// anything the list does not name, is refused with an error. The old version
// is removed by its list, and only what the list names and a walk of the
// folder found (never through a link), so no file of anyone else is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/release.h"
#include "platform/posix/unpack.h"
#include "platform/updater.h"

namespace quillo::platform::posix {

// The list of what a package installed in its folder.
inline constexpr std::string_view kManifest = ".quillo-files";

// How large an update may be: the package as downloaded (256 MiB) and what
// it unpacks to (unpack.h: 512 MiB in at most 10,000 entries).
struct UpdateLimits {
  std::uint64_t max_package = 256ull << 20;
  UnpackLimits unpack;
};

class CurlUpdater final : public Updater {
 public:
  // `install_dir`: the folder that holds `executable`, replaced by an install.
  CurlUpdater(UpdaterSettings settings, std::string user_agent, std::filesystem::path install_dir,
              std::string executable = "quillo-desktop", PlatformName platform = this_platform());

  Result<std::optional<Release>> check(const UpdateRequest& request) override;
  Result<void> download_and_install(
      const Release& release,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_downloaded) override;

  // The defaults are the limits of every install; tests set smaller ones.
  void set_limits(UpdateLimits limits) { limits_ = limits; }

 private:
  Result<void> allowed(const std::string& url) const;

  UpdaterSettings settings_;
  std::string user_agent_;
  std::filesystem::path install_dir_;
  std::string executable_;
  PlatformName platform_;
  UpdateLimits limits_;
};

// Installs the package read from `fd` (from its start) in `install_dir`, a
// folder a package made (see above): unpacks it beside that folder, checks
// that it holds `executable`, writes its list, runs `before_swap`, and puts
// it in the folder's place; the old version's listed entries are removed. On
// failure the installed folder is as it was, and the folder of the update is
// gone; an error after `before_swap` comes only from the exchange of names.
Result<void> install_archive(int fd, const std::filesystem::path& install_dir,
                             const std::string& executable,
                             const std::function<void()>& before_swap = {},
                             const UnpackLimits& limits = {});

// What an install cut short left beside `install_dir`: removed (a whole
// version by its list only). Called at start, before any install can run.
void remove_update_leftovers(const std::filesystem::path& install_dir);

// The command line of the restart after an install: the new version must not
// install again ("--install-update" is dropped; a version whose program
// reports another version would otherwise install and restart without end).
std::vector<std::string> restart_arguments(std::vector<std::string> args);

}  // namespace quillo::platform::posix
