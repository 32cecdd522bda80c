// The fake platform itself: installs, the build, the run and its posted work,
// the windows by label.
#include "platform/fake/fake_platform.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace quillo::platform::fake {

// Gives the shortcut and tray recorders the loop, without which they could not check the calling
// thread.
FakePlatform::FakePlatform() : loop_(*this) {
  shortcuts_fake.loop = &loop_;
  tray_fake.loop = &loop_;
}

// Ends the test program when the shell uses a facility it has not installed, so a forgotten
// install call shows up at once.
void FakePlatform::require(const char* facility) const {
  for (const auto& f : installed)
    if (f == facility) return;
  std::fprintf(stderr, "the %s facility was used without being installed\n", facility);
  std::abort();
}

void FakePlatform::install_single_instance(SecondInstanceHandler on_second) {
  installed.push_back("single_instance");
  on_second_ = std::move(on_second);
}
void FakePlatform::install_log(LogSettings settings) {
  installed.push_back("log");
  log_settings = settings;
  // Sets the threshold that FakeLogger::write filters by; until then it is Info.
  log.level_ = settings.level;
}
void FakePlatform::install_processes() { installed.push_back("processes"); }
void FakePlatform::install_opener() { installed.push_back("opener"); }
void FakePlatform::install_window_state(WindowStateSettings settings) {
  installed.push_back("window_state");
  window_state_settings = std::move(settings);
}
void FakePlatform::install_global_shortcuts(ShortcutHandler handler) {
  installed.push_back("global_shortcuts");
  shortcuts_fake.handler = std::move(handler);
}
void FakePlatform::install_updater() { installed.push_back("updater"); }
void FakePlatform::install_notifications() { installed.push_back("notifications"); }

void FakePlatform::set_command_handler(CommandHandler handler) {
  hooks.push_back("command_handler");
  commands_ = std::move(handler);
}
void FakePlatform::set_setup(SetupStep setup) {
  hooks.push_back("setup");
  setup_ = std::move(setup);
}
void FakePlatform::set_window_event_handler(WindowEventHandler handler) {
  hooks.push_back("window_events");
  window_events_ = std::move(handler);
}

Processes& FakePlatform::processes() {
  require("processes");
  // Comes after the install check, so a test with its own Processes still needs install_processes.
  if (processes_override) return *processes_override;
  return processes_fake;
}
Opener& FakePlatform::opener() {
  require("opener");
  return opener_fake;
}
GlobalShortcuts& FakePlatform::shortcuts() {
  require("global_shortcuts");
  return shortcuts_fake;
}
Updater& FakePlatform::updater() {
  require("updater");
  return updater_fake;
}
Notifications& FakePlatform::notifications() {
  require("notifications");
  return notifications_fake;
}

Result<Built> FakePlatform::build(AppConfig c) {
  if (built_) return Fail("the application is built already");
  config = std::move(c);
  // Set before the check for another instance, so a second build fails even when the first one
  // handed over.
  built_ = true;
  if (another_instance_runs) {
    handed_over.push_back(env.command_line);
    return Built::HandedOver;
  }
  return Built::Primary;
}

Result<int> FakePlatform::run(RunEventHandler on_event) {
  if (!built_) return Fail("the application is not built");
  on_event_ = std::move(on_event);
  if (setup_) {
    // A failed setup ends the run before Ready is recorded or delivered, and posted work stays
    // queued.
    if (auto r = setup_(); !r) return Fail(r.error());
  }
  run_events.push_back(RunEvent::Ready);
  if (on_event_) on_event_(RunEvent::Ready);
  drain();
  // -1 means that the queue ran empty and no exit was asked for; the test can go on with drain().
  return exit_status_.value_or(-1);
}

bool FakePlatform::drain() {
  loop_.require_main("posted work");
  bool any = false;
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers only taking the task out. The task runs without it, since it may post more
      // work, which this same loop then runs.
      std::lock_guard lock(posted_mu_);
      if (posted_.empty()) return any;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    any = true;
  }
}

void FakePlatform::request_exit(int status, bool restart) {
  // Only the first request counts: after exit(3), a later exit(0) or restart() changes neither the
  // status nor the restart flag.
  if (exiting_) return;
  exiting_ = true;
  status_ = status;
  restart_ = restart;
  run_events.push_back(RunEvent::ExitRequested);
  if (on_event_) on_event_(RunEvent::ExitRequested);
  std::map<std::string, std::shared_ptr<FakeWindow>> gone;
  {
    std::lock_guard lock(windows_mu_);
    // Empties the map in one step, so window() finds nothing from here on and windows_mu_ is not
    // held while each window's own lock is taken.
    gone.swap(windows_);
  }
  for (auto& [label, w] : gone) {
    std::lock_guard lock(w->mu_);
    w->destroyed_ = true;
    w->visible_ = false;
  }
  run_events.push_back(RunEvent::Exit);
  if (on_event_) on_event_(RunEvent::Exit);
  // Makes sleeps return false from now on, which tells the remaining tasks to return.
  clock_.stop();
  std::lock_guard lock(posted_mu_);
  // Set last: work posted by the ExitRequested and Exit handlers is still accepted until here,
  // then dropped by the clear below without running.
  exit_status_ = status_;
  posted_.clear();
}

void FakePlatform::window_destroyed(const std::string& label) {
  bool none = false;
  {
    std::lock_guard lock(windows_mu_);
    windows_.erase(label);
    none = windows_.empty();
  }
  // Losing the last window ends the application with status 0. The exit is posted, so the handler
  // sees ExitRequested on a later round of drain().
  if (none && !exiting_) loop_.exit(0);
}

Result<std::shared_ptr<Window>> FakePlatform::create_window(WindowSettings settings) {
  if (!built_) return Fail("the application is not built");
  if (!loop_.on_main_thread()) return Fail("windows are made on the main thread");
  if (!fail_window.empty()) return Fail(fail_window);
  std::lock_guard lock(windows_mu_);
  if (windows_.contains(settings.label))
    return Fail(fmt::format("a window labelled {} exists", settings.label));
  std::string label = settings.label;
  auto w = std::make_shared<FakeWindow>(*this, std::move(settings));
  if (window_state_settings) {
    // Saved sizes apply only when the window_state facility was installed; a label without a saved
    // entry keeps the size it was made with.
    if (auto it = saved_windows.find(label); it != saved_windows.end())
      w->size_ = it->second.inner_size;
  }
  windows_[label] = w;
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakePlatform::window(const std::string& label) {
  return fake_window(label);
}

std::shared_ptr<FakeWindow> FakePlatform::fake_window(const std::string& label) {
  // The returned shared_ptr keeps the window object alive after the lock is gone, even if the
  // window is destroyed meanwhile.
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

Result<std::string> FakePlatform::invoke(const std::string& label, const std::string& command,
                                         const std::string& args_json) {
  auto w = fake_window(label);
  if (!w) return Fail("no window " + label);
  // The URL is the window's present one, so a page that navigated elsewhere is judged by its new
  // address.
  CommandCall call{label, w->url(), command, args_json};
  // Before build() there is no table, and the empty one refuses the call.
  AccessTable table = config ? config->access : AccessTable{};
  if (!permits(table, call.window_label, call.page_url, call.command))
    return Fail(command_not_allowed_text(command));
  std::optional<Result<std::string>> answer;
  if (commands_) answer = commands_(call);
  // Reached both when no handler is set and when the handler does not know the command.
  if (!answer) return Fail(command_not_found_text(command));
  return *answer;
}

void FakePlatform::second_start(std::vector<std::string> args, std::string cwd) {
  // Calls the handler directly instead of posting; without install_single_instance nothing
  // happens.
  if (on_second_) on_second_(args, cwd);
}

}  // namespace quillo::platform::fake
