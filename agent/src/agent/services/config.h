// The agent's settings in <data-dir>/config.json and the one rule that makes a
// server address canonical.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace quillo::agent {

// The hosted service's server, used until the user picks another one.
inline constexpr std::string_view kDefaultServer = "https://app.quillo.example";
// Names another default server for a trial or a test (the fake document
// server); ignored unless it normalises.
inline constexpr const char* kDefaultServerEnv = "QUILLO_DEFAULT_SERVER";

// The default server of this process: kDefaultServer, or the address in
// kDefaultServerEnv. Read once.
const std::string& defaultServer();

inline constexpr std::string_view kOfflineOpened = "opened";
inline constexpr std::string_view kOfflineAll = "all";
inline constexpr std::int64_t kDefaultMaxFilesMB = 2048;

struct Config {
  std::string Server = defaultServer();  // always in the form NormalizeServer gives
  bool Connected = false;                // the user has chosen a server
  std::int64_t Port = 0;                 // the last port bound without --port; 0: none
  std::string OfflineFiles{kOfflineOpened};
  std::int64_t MaxFilesMB = kDefaultMaxFilesMB;

  // The members in the order of config.json; `port` is left out while 0.
  Json toJSON() const;
};

// The size cap of the kept originals in bytes (MaxFilesMB MiB, held at the
// largest value 64 bits hold).
std::int64_t maxFilesBytes(const Config& c);

// "/app/" once a server is connected, else the welcome page.
std::string homeFor(const Config& c);

// The text of config.json: two blanks of indentation per level, no final line
// feed.
std::string encodeConfig(const Config& c);

// The only writer of config.json. Safe for any thread.
class ConfigStore {
 public:
  // Writes `path` through `env`, which outlives it.
  ConfigStore(std::string path, Config c, Env& env = Env::Posix())
      : env_(env), path_(std::move(path)), c_(std::move(c)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A copy of the current settings.
  Config get();
  // Applies `change` to a copy, saves it and makes it current. On failure the
  // file and the settings stay as they were and the error is returned.
  Result<Config> update(const std::function<void(Config&)>& change);

  const std::string& path() const { return path_; }

 private:
  Env& env_;
  Mutex mu_;  // held across the whole write, so updates never interleave
  std::string path_;
  Config c_ QUILLO_GUARDED_BY(mu_);
};

// The settings of `dataDir`: the defaults when config.json does not exist;
// bad values are repaired in memory and written back by the next update.
Result<std::unique_ptr<ConfigStore>> loadConfig(const std::string& dataDir,
                                                Env& env = Env::Posix());

// scheme://host[:port][path] with "https://" assumed, the path freed of final
// slashes and of a final "/app" and "/api"; user, query and fragment dropped.
Result<std::string> NormalizeServer(std::string_view text);

// A text in double quotes with backslash escapes, as error texts quote input.
std::string quote(std::string_view s);

}  // namespace quillo::agent
