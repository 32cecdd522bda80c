// The small recorders: logger, folders, opener, shortcut, notifications,
// tray, keychain, updater.
#include "platform/fake/fake_platform.h"

namespace quillo::platform::fake {

void FakeLogger::write(Level level, std::string_view target, std::string_view message) {
  // Drops a record above the set level before it is stored, so records() shows only what a real
  // log at that level would hold.
  if (!enabled(level)) return;
  std::lock_guard lock(mu_);
  records_.push_back({level, std::string(target), std::string(message)});
}
std::vector<LogRecord> FakeLogger::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

namespace {
// Creates the folder on each call; one that exists already is no error. With no root set, it plays
// a system that names no home.
Result<std::filesystem::path> below(const std::optional<std::filesystem::path>& root,
                                    const char* sub) {
  if (!root) return Fail("no home folder");
  auto dir = *root / sub;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("can't create " + dir.string() + ": " + ec.message());
  return dir;
}
}  // namespace

Result<std::filesystem::path> FakeEnvironment::app_data_dir() const { return below(root, "data"); }
Result<std::filesystem::path> FakeEnvironment::app_config_dir() const {
  return below(root, "config");
}
Result<std::filesystem::path> FakeEnvironment::app_log_dir() const { return below(root, "logs"); }

Result<void> FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so opened() lists attempts that failed too.
  opened_.push_back(url);
  if (!fail.empty()) return Fail(fail);
  return Ok();
}
Result<void> FakeOpener::open_path(const std::filesystem::path& path) {
  return open_url("file://" + path.string());
}
std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

Result<void> FakeShortcuts::register_shortcut(const std::string& accelerator) {
  // FakePlatform's constructor sets the loop. A recorder made on its own has none, and the thread
  // check is skipped.
  if (loop != nullptr) loop->require_main("register_shortcut");
  if (!fail.empty()) return Fail(fail);
  registered.push_back(accelerator);
  return Ok();
}
void FakeShortcuts::press(const std::string& accelerator, ShortcutState state) {
  // Does not look at `registered`, so a test can press an accelerator that the shell never
  // registered.
  if (handler) handler(accelerator, state);
}

Result<void> FakeNotifications::show(const std::string& title, const std::string& body) {
  // A failed notification returns before the list is touched, so shown() holds only the ones that
  // succeeded.
  if (!fail.empty()) return Fail(fail);
  std::lock_guard lock(mu_);
  shown_.emplace_back(title, body);
  return Ok();
}
std::vector<std::pair<std::string, std::string>> FakeNotifications::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

Result<void> FakeTray::create(TraySettings settings) {
  if (loop != nullptr) loop->require_main("the tray");
  // Failing here leaves `made` as it was; a later successful call replaces the earlier settings.
  if (!fail.empty()) return Fail(fail);
  made = std::move(settings);
  return Ok();
}

std::expected<std::optional<std::string>, CredentialError> FakeCredentials::get_password(
    const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  // Tested before the lookup, so a test can tell a keychain that fails from one that merely lacks
  // the entry.
  if (fail_get) return std::unexpected(*fail_get);
  auto it = entries.find({service, account});
  // A missing entry is a success that holds an empty optional, not an error.
  if (it == entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
std::expected<void, CredentialError> FakeCredentials::set_password(const std::string& service,
                                                                   const std::string& account,
                                                                   const std::string& password) {
  std::lock_guard lock(mu_);
  if (fail_set) return std::unexpected(*fail_set);
  entries[{service, account}] = password;
  return {};
}
std::expected<void, CredentialError> FakeCredentials::add_password(const std::string& service,
                                                                   const std::string& account,
                                                                   const std::string& password) {
  std::lock_guard lock(mu_);
  if (fail_set) return std::unexpected(*fail_set);
  // emplace leaves an existing entry untouched and reports false. Search and insertion are one
  // step under the lock, so of two tasks adding the same entry only one succeeds.
  if (!entries.emplace(std::pair{service, account}, password).second)
    return std::unexpected(
        CredentialError{CredentialError::Kind::Failed, Error("the entry exists already")});
  return {};
}

Result<std::optional<Release>> FakeUpdater::check(const UpdateRequest& request) {
  {
    // The lock ends with this block, before the hook runs, so on_check may itself call checks()
    // without a deadlock.
    std::lock_guard lock(mu_);
    checks_.push_back(request);
  }
  if (on_check) return on_check(request);
  // Without a hook the answer is a successful check that found no update.
  return std::optional<Release>();
}
Result<void> FakeUpdater::download_and_install(
    const Release& release,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_downloaded) {
  // Installs are not recorded here; a test that wants to see them, or the progress callbacks, sets
  // on_install.
  if (on_install) return on_install(release, on_chunk, on_downloaded);
  return Fail("no update server");
}
std::vector<UpdateRequest> FakeUpdater::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}

}  // namespace quillo::platform::fake
