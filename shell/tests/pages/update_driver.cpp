// The shell's update half for the browser tests of the update banner and card:
// the real update code (checks, installation, snapshots) on the real updater
// (libcurl, minisign verification, the folder swap), with the agent reached
// through the test instead of a child process, so the test can let its
// browser in with an entry secret of its own.
//
//   shell_update_driver --port <agent port> --server <agent's server> --endpoint <url>
//                       --pubkey <Base64 of a minisign public-key file>
//                       --install-dir <folder> --data-dir <folder>
//
// Standard output, one line each:
//   agent <line>     a line the shell writes to the agent's standard input
//   agent-stop       the shell killed the agent (before an installation)
//   log <LEVEL> <message>
//   notify <JSON {"title", "body"}>
//   installing       the package is in; the driver holds the updater until "go"
//   restart          the update is installed and the shell restarts; the driver ends
// Standard input, one line each:
//   event <text>     the text after the agent's event marker
//   go               lets the held updater go on (verification, installation)
// The driver ends when its standard input closes or after "restart".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/app_context.h"
#include "platform/platform.h"
#include "platform/posix/curl_updater.h"
#include "platform/posix/runtime.h"
#include "supervisor/supervisor.h"
#include "updates/updates.h"

namespace quillo::shell {
namespace {

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void unused(const char* what) {
  std::fprintf(stderr, "update_driver: %s is not part of the update half\n", what);
  std::abort();
}

// The agent, as far as the shell's update code sees it.
class AgentThroughTest final : public platform::Child {
 public:
  int pid() const override { return 0; }
  Result<void> write(std::string_view bytes) override {
    std::string line(bytes);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    say("agent " + line);
    return Ok();
  }
  Result<void> kill() override {
    say("agent-stop");
    return Ok();
  }
};

// Holds the updater once the package is in, until the test says "go", so the
// test sees the "installing" state that otherwise lasts a moment.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    say("installing");
    cv_.wait(lock, [&] { return open_ > 0 || closed_; });
    if (open_ > 0) --open_;
  }
  void go() {
    std::lock_guard lock(mu_);
    ++open_;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  bool closed_ = false;
};

class HeldUpdater final : public platform::Updater {
 public:
  HeldUpdater(platform::Updater& real, Gate& gate) : real_(real), gate_(gate) {}
  Result<std::optional<platform::Release>> check(const platform::UpdateRequest& r) override {
    return real_.check(r);
  }
  Result<void> download_and_install(
      const platform::Release& release,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
      const std::function<void()>& on_downloaded) override {
    return real_.download_and_install(release, on_chunk, [&] {
      on_downloaded();
      gate_.hold();
    });
  }

 private:
  platform::Updater& real_;
  Gate& gate_;
};

class LineLogger final : public platform::Logger {
 public:
  void write(platform::Level level, std::string_view, std::string_view message) override {
    say("log " + std::string(platform::level_name(level)) + " " + std::string(message));
  }
  bool enabled(platform::Level level) const override { return level <= platform::Level::Info; }
};

class LineNotifications final : public platform::Notifications {
 public:
  Result<void> show(const std::string& title, const std::string& body) override {
    say("notify " + nlohmann::json({{"title", title}, {"body", body}}).dump());
    return Ok();
  }
};

class DriverEnvironment final : public platform::Environment {
 public:
  explicit DriverEnvironment(std::filesystem::path data) : data_(std::move(data)) {}
  std::vector<std::string> preferred_languages() const override { return {"en-US"}; }
  std::vector<std::string> args() const override { return {"quillo-desktop"}; }
  Result<std::filesystem::path> app_data_dir() const override { return data_; }
  Result<std::filesystem::path> app_config_dir() const override { return data_; }
  Result<std::filesystem::path> app_log_dir() const override { return data_; }

 private:
  std::filesystem::path data_;
};

class DriverLoop final : public platform::EventLoop {
 public:
  void exit(int) override { unused("exit"); }
  // The installed version would start now; the test looks at the folder.
  void restart() override {
    say("restart");
    std::_Exit(0);
  }
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return false; }
};

// What the update code reaches of the platform; the rest is not used.
class DriverPlatform final : public platform::Platform {
 public:
  DriverPlatform(platform::Updater& updater, std::filesystem::path data)
      : updater_(updater), env_(std::move(data)) {}

  void install_single_instance(platform::SecondInstanceHandler) override { unused("install"); }
  void install_log(platform::LogSettings) override { unused("install"); }
  void install_processes() override { unused("install"); }
  void install_opener() override { unused("install"); }
  void install_window_state(platform::WindowStateSettings) override { unused("install"); }
  void install_global_shortcuts(platform::ShortcutHandler) override { unused("install"); }
  void install_updater() override { unused("install"); }
  void install_notifications() override { unused("install"); }
  void set_command_handler(platform::CommandHandler) override { unused("commands"); }
  void set_setup(platform::SetupStep) override { unused("setup"); }
  void set_window_event_handler(platform::WindowEventHandler) override { unused("windows"); }
  Result<platform::Built> build(platform::AppConfig) override { unused("build"); }
  Result<int> run(platform::RunEventHandler) override { unused("run"); }

  platform::EventLoop& loop() override { return loop_; }
  platform::Tasks& tasks() override { return runtime_; }
  platform::Clock& clock() override { return runtime_; }
  platform::Environment& environment() override { return env_; }
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSettings) override {
    unused("windows");
  }
  // No window: the test's browser plays it.
  std::shared_ptr<platform::Window> window(const std::string&) override { return nullptr; }
  platform::Logger& logger() override { return logger_; }
  platform::Processes& processes() override { unused("processes"); }
  platform::Opener& opener() override { unused("opener"); }
  platform::GlobalShortcuts& shortcuts() override { unused("shortcuts"); }
  platform::Updater& updater() override { return updater_; }
  platform::Notifications& notifications() override { return notifications_; }
  platform::Tray& tray() override { unused("tray"); }
  platform::Credentials& credentials() override { unused("credentials"); }

  // Wakes the sleeping tasks and gives the running ones a moment; false when
  // some still run.
  bool stop() { return runtime_.stop(std::chrono::seconds(2)); }

 private:
  platform::Updater& updater_;
  DriverEnvironment env_;
  DriverLoop loop_;
  platform::posix::ThreadRuntime runtime_;
  LineLogger logger_;
  LineNotifications notifications_;
};

int drive(const std::map<std::string, std::string>& opt) {
  auto context = build_context(embedded_assets());
  if (!context) {
    std::fprintf(stderr, "update_driver: %s\n", context.error().Text().c_str());
    return 1;
  }
  context->updater.endpoints = {opt.at("endpoint")};
  context->updater.pubkey = opt.at("pubkey");
  platform::posix::CurlUpdater curl(
      context->updater, "QuilloDesktop/" + context->version + " (linux)", opt.at("install-dir"));
  Gate gate;
  HeldUpdater updater(curl, gate);
  DriverPlatform platform(updater, opt.at("data-dir"));
  App app(platform);
  app.set_context(std::move(*context));
  // The agent's update events reach the update code as at start-up.
  connect_updates(app);

  // As after the agent's ready line: its port and server, then the snapshot.
  {
    auto state = app.agent_state().lock();
    state->child = std::make_unique<AgentThroughTest>();
    state->port = static_cast<std::uint16_t>(std::stoi(opt.at("port")));
    state->server = opt.at("server");
  }
  push_update_state(app);

  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("event ")) handle_agent_event(app, std::string_view(line).substr(6));
    if (line == "go") gate.go();
  }
  gate.close();
  // A task still inside a request would outlive the records it uses.
  if (!platform.stop()) std::_Exit(0);
  return 0;
}

}  // namespace
}  // namespace quillo::shell

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--")) break;
    opt[name.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"port", "server", "endpoint", "pubkey", "install-dir", "data-dir"}) {
    if (!opt.contains(need)) {
      std::fprintf(stderr, "update_driver: --%s is missing\n", need);
      return 2;
    }
  }
  return quillo::shell::drive(opt);
}
