// The application updater on this system: release descriptions over HTTP(S)
// with libcurl, minisign verification with libsodium, and an installer that
// swaps the installed folder for the one in the package.
//
// Time limit: the request's timeout bounds the connection and each wait for
// data (a transfer stalled that long fails), not the whole transfer, so a big
// package on a slow line still arrives.
//
// The package is an archive (tar, gzip) of the installed folder: the shell's
// executable at its top with the agent beside it. It is written to an
// unnamed temporary file and hashed as it arrives; only once the signature
// over that digest, its key and its version hold is it unpacked, from the
// same open file, into a folder beside the installed one, which then takes
// the installed folder's place in one exchange of names.
#pragma once

#include <filesystem>
#include <string>

#include "platform/posix/release.h"
#include "platform/updater.h"

namespace quillo::platform::posix {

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

 private:
  Result<void> allowed(const std::string& url) const;

  UpdaterSettings settings_;
  std::string user_agent_;
  std::filesystem::path install_dir_;
  std::string executable_;
  PlatformName platform_;
};

// Unpacks the archive read from `fd` (from its start) beside `install_dir` and
// puts it in that folder's place; the old folder is removed. On failure the
// installed folder is as it was.
Result<void> install_archive(int fd, const std::filesystem::path& install_dir,
                             const std::string& executable);

}  // namespace quillo::platform::posix
