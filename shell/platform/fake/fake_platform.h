// A platform for the logic tests: every facility records what the shell asked
// of it, and the test plays the user, the system and time.
//
// Nothing runs by itself. `run` does the setup step, delivers Ready and runs
// what was posted to the main thread until nothing is left; it returns the exit
// status once `exit` was asked for, else nullopt in `still_running()`.
// `drain()` runs posted work later; `tasks_.run_all()` runs the spawned tasks,
// one after another, each on a thread of its own; the clock only moves when a
// task sleeps or the test calls `advance`.
//
// The main thread is the thread that made the platform (the test's), and the
// rules of the real one hold: `on_main_thread()` is true only there, a window
// operation called from another thread is posted there (its result only says
// it was posted) and is seen after `drain()`, and a facility that GTK allows
// only on the main thread (making a window, the tray, the shortcut, running
// posted work) ends the test program with a message when called elsewhere.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace quillo::platform::fake {

class FakePlatform;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakePlatform& p, WindowSettings settings);

  const std::string& label() const override { return settings_.label; }
  std::string url() const override;
  Result<void> navigate(const std::string& url) override;
  Result<void> eval(const std::string& script) override;
  void evaluate(const std::string& script, std::function<void(Result<std::string>)> done) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> minimize() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<void> set_size(Size size) override;
  Result<Geometry> geometry() const override;

  // What the test looks at. Looked at on the main thread, what was posted to it
  // runs first, as the real loop runs posted work as soon as it is idle.
  const WindowSettings& settings() const { return settings_; }
  std::vector<std::string> navigations() const;  // every navigate() call, in order
  std::vector<std::string> scripts() const;      // every eval()/evaluate() script
  bool visible() const;
  bool minimized() const;
  bool focused() const;
  bool destroyed() const;
  // Every operation called on the window, in order ("show", "unminimize", ...).
  std::vector<std::string> calls() const;

  // What the test does as the page or the user.
  // A navigation the page starts in the top frame: asks the navigation hook;
  // when it allows, the window's URL changes and the page-load hook sees Started.
  bool page_navigates(const std::string& url);
  // The same for any frame; only the top frame's changes the window's URL.
  bool page_navigates(const Navigation& navigation);
  void page_opens_window(const std::string& url);
  void page_load(const std::string& url, PageLoad load);
  bool download(const DownloadEvent& e);
  // The user closes the window: true when it closed.
  bool user_closes();
  // Fails every later window operation with `error` (empty: no failure).
  void fail_operations(std::string error);

  // The answer that evaluate() gives.
  std::function<Result<std::string>(const std::string& script)> answer_script;

 private:
  Result<void> record(std::string call);
  // On the main thread: runs what was posted to it.
  void settle() const;
  // Off the main thread: posts `op` to run there on this window, if it still
  // exists then, and answers true.
  bool posted(std::function<void(FakeWindow&)> op);
  friend class FakePlatform;
  FakePlatform& p_;
  WindowSettings settings_;
  mutable std::mutex mu_;
  std::string url_;
  std::vector<std::string> navigations_, scripts_, calls_;
  Size size_;
  bool visible_ = true, minimized_ = false, focused_ = false, destroyed_ = false;
  std::string fail_;
};

class FakeLoop final : public EventLoop {
 public:
  explicit FakeLoop(FakePlatform& p) : p_(p), main_(std::this_thread::get_id()) {}
  void exit(int status) override;
  void restart() override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Ends the program with a message unless called on the main thread.
  void require_main(const char* what) const;

 private:
  FakePlatform& p_;
  std::thread::id main_;
};

class FakeClock final : public Clock {
 public:
  Monotonic now() const override;
  Wall wall_now() const override;
  bool sleep_for(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  void set_wall(Wall w);
  std::vector<std::chrono::milliseconds> sleeps() const;
  void stop();
  // Called after each sleep has moved the time on, outside the clock's lock:
  // the test acts at a moment (the agent gets ready, the user clicks) or stops.
  std::function<void()> on_sleep;
  // A sleep of one of these lengths answers false at once, moves no time and
  // is not recorded, as when the application stops. By default the update loop's first wait,
  // so a test that runs every task after start-up ends; the update tests
  // clear it.
  std::vector<std::chrono::milliseconds> ends_at_once{std::chrono::seconds(20)};

 private:
  mutable std::mutex mu_;
  Monotonic mono_{std::chrono::hours(1000)};
  Wall wall_{std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)};
  std::vector<std::chrono::milliseconds> sleeps_;
  bool stopped_ = false;
};

class FakeTasks final : public Tasks {
 public:
  void spawn(std::function<void()> task) override;
  // Runs queued tasks (and those they spawn) until none is left; returns how many ran.
  int run_all();
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

struct LogRecord {
  Level level;
  std::string target;
  std::string message;
};

class FakeLogger final : public Logger {
 public:
  void write(Level level, std::string_view target, std::string_view message) override;
  bool enabled(Level level) const override { return level <= level_; }
  std::vector<LogRecord> records() const;
  Level level_ = Level::Info;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

class FakeEnvironment final : public Environment {
 public:
  std::vector<std::string> preferred_languages() const override { return languages; }
  std::vector<std::string> args() const override { return command_line; }
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> app_log_dir() const override;

  std::vector<std::string> languages{"en-US"};
  std::vector<std::string> command_line{"quillo-desktop"};
  std::optional<std::filesystem::path> root;  // folders live below it; none: "no home folder"
};

// A child whose events the test pushes.
class FakeChildEvents final : public ChildEvents {
 public:
  std::optional<ChildEvent> next() override;
  void push(ChildEvent e);
  void close();  // no more events

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChildEvent> queue_;
  bool closed_ = false;
};

struct FakeChildRecord {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string written;  // everything written to its standard input
  bool killed = false;
  bool dropped = false;     // the shell destroyed its handle
  std::string fail_writes;  // non-empty: writes fail with this text
  std::shared_ptr<FakeChildEvents> events = std::make_shared<FakeChildEvents>();
};

class FakeProcesses final : public Processes {
 public:
  Result<std::filesystem::path> sidecar(const std::string& name) override;
  Result<Spawned> spawn(const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
  Result<Output> output(const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
  // Makes a record of the run (see output_runs), hands out its handle, then
  // answers as output() does.
  Result<Output> output_killable(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::function<void(std::unique_ptr<Child>)>& started) override;

  // Test side. Each spawn makes a record; `on_spawn` may fail it or push events.
  std::function<Result<void>(FakeChildRecord& child)> on_spawn;
  std::function<Result<Output>(const std::filesystem::path&, const std::vector<std::string>&)>
      on_output;
  std::string sidecar_error;  // non-empty: sidecar() fails
  std::vector<std::shared_ptr<FakeChildRecord>> children() const;
  std::vector<std::vector<std::string>> outputs() const;
  // The runs of output_killable, whose handles the shell was given.
  std::vector<std::shared_ptr<FakeChildRecord>> output_runs() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeChildRecord>> children_, output_runs_;
  std::vector<std::vector<std::string>> outputs_;
};

class FakeOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  std::string fail;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class FakeShortcuts final : public GlobalShortcuts {
 public:
  Result<void> register_shortcut(const std::string& accelerator) override;
  const FakeLoop* loop = nullptr;
  std::vector<std::string> registered;
  std::string fail;  // non-empty: registration fails with this text
  ShortcutHandler handler;
  void press(const std::string& accelerator, ShortcutState state = ShortcutState::Pressed);
};

class FakeNotifications final : public Notifications {
 public:
  Result<void> show(const std::string& title, const std::string& body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;
  std::string fail;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class FakeTray final : public Tray {
 public:
  Result<void> create(TraySettings settings) override;
  const FakeLoop* loop = nullptr;
  std::optional<TraySettings> made;
  std::string fail;
};

class FakeCredentials final : public Credentials {
 public:
  std::expected<std::optional<std::string>, CredentialError> get_password(
      const std::string& service, const std::string& account) override;
  std::expected<void, CredentialError> set_password(const std::string& service,
                                                    const std::string& account,
                                                    const std::string& password) override;
  std::expected<void, CredentialError> add_password(const std::string& service,
                                                    const std::string& account,
                                                    const std::string& password) override;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<CredentialError> fail_get, fail_set;  // fail_set: both ways of storing

 private:
  std::mutex mu_;
};

class FakeUpdater final : public Updater {
 public:
  Result<std::optional<Release>> check(const UpdateRequest& request) override;
  Result<void> download_and_install(
      const Release& release,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
      const std::function<void()>& on_downloaded) override;
  std::function<Result<std::optional<Release>>(const UpdateRequest&)> on_check;
  std::function<Result<void>(const Release&,
                             const std::function<void(std::size_t, std::optional<std::uint64_t>)>&,
                             const std::function<void()>&)>
      on_install;
  std::vector<UpdateRequest> checks() const;

 private:
  mutable std::mutex mu_;
  std::vector<UpdateRequest> checks_;
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();

  void install_single_instance(SecondInstanceHandler on_second) override;
  void install_log(LogSettings settings) override;
  void install_processes() override;
  void install_opener() override;
  void install_window_state(WindowStateSettings settings) override;
  void install_global_shortcuts(ShortcutHandler handler) override;
  void install_updater() override;
  void install_notifications() override;

  void set_command_handler(CommandHandler handler) override;
  void set_setup(SetupStep setup) override;
  void set_window_event_handler(WindowEventHandler handler) override;

  Result<Built> build(AppConfig config) override;
  Result<int> run(RunEventHandler on_event) override;

  EventLoop& loop() override { return loop_; }
  Tasks& tasks() override { return tasks_; }
  Clock& clock() override { return clock_; }
  Environment& environment() override { return env; }

  Result<std::shared_ptr<Window>> create_window(WindowSettings settings) override;
  std::shared_ptr<Window> window(const std::string& label) override;

  Logger& logger() override { return log; }
  Processes& processes() override;
  Opener& opener() override;
  GlobalShortcuts& shortcuts() override;
  Updater& updater() override;
  Notifications& notifications() override;
  Tray& tray() override { return tray_fake; }
  Credentials& credentials() override { return credentials_fake; }

  // ---- the test's side ----
  // The facilities in the order they were installed, by name: "single_instance",
  // "log", "processes", "opener", "window_state", "global_shortcuts", "updater",
  // "notifications".
  std::vector<std::string> installed;
  // The order of the application-wide hooks: "command_handler", "setup", "window_events".
  std::vector<std::string> hooks;
  std::optional<LogSettings> log_settings;
  std::optional<WindowStateSettings> window_state_settings;
  std::optional<AppConfig> config;
  std::map<std::string, SavedWindow> saved_windows;  // applied when a window is made
  bool another_instance_runs = false;                // build() hands over to it
  std::vector<std::vector<std::string>> handed_over;
  std::string fail_window;  // non-empty: create_window fails with this text
  // When set, processes() hands out this one instead of the recorder (tests
  // that start real programs).
  Processes* processes_override = nullptr;

  // Runs the work posted to the main thread; returns whether any ran.
  bool drain();
  // The exit status once Exit was delivered.
  std::optional<int> exit_status() const { return exit_status_; }
  bool restart_asked() const { return restart_; }
  std::vector<RunEvent> run_events;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  // A page script of `label`'s current page calls `command`: the access check,
  // then the command handler. The answer the page gets.
  Result<std::string> invoke(const std::string& label, const std::string& command,
                             const std::string& args_json = "{}");
  // A second start of the program with `args` while this one runs.
  void second_start(std::vector<std::string> args, std::string cwd);

  FakeEnvironment env;
  FakeLogger log;
  FakeClock clock_;
  FakeTasks tasks_;
  FakeProcesses processes_fake;
  FakeOpener opener_fake;
  FakeShortcuts shortcuts_fake;
  FakeNotifications notifications_fake;
  FakeTray tray_fake;
  FakeCredentials credentials_fake;
  FakeUpdater updater_fake;

 private:
  friend class FakeLoop;
  friend class FakeWindow;
  void require(const char* facility) const;
  void request_exit(int status, bool restart);
  void window_destroyed(const std::string& label);

  FakeLoop loop_;
  std::mutex posted_mu_;
  std::deque<std::function<void()>> posted_;
  CommandHandler commands_;
  SetupStep setup_;
  WindowEventHandler window_events_;
  SecondInstanceHandler on_second_;
  RunEventHandler on_event_;
  mutable std::mutex windows_mu_;  // window() may be called from any thread
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  bool built_ = false, exiting_ = false, restart_ = false;
  std::optional<int> exit_status_;
  int status_ = 0;
};

}  // namespace quillo::platform::fake
