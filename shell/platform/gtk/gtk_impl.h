// The GTK platform's own classes. Only files of this folder include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/logger.h"
#include "platform/posix/posix_environment.h"
#include "platform/posix/processes.h"
#include "platform/posix/runtime.h"

namespace quillo::platform::gtk {

class GtkPlatform;

// One top-level window holding one web view.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkPlatform& platform, WindowSettings settings);
  ~WebWindow() override;
  // Makes the native window (main thread). `saved` is applied when present.
  Result<void> create(const std::optional<SavedWindow>& saved);

  const std::string& label() const override { return label_; }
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

  // Destroys the native window without asking (main thread; at exit).
  void destroy();
  // The state to save for this window, when it has been shown.
  std::optional<SavedWindow> saved_state() const;

 private:
  // Runs `op` on the main thread: now when called there, else posted.
  Result<void> on_main(std::function<Result<void>(WebWindow&)> op);
  bool alive() const { return window_ != nullptr; }
  void set_url(const char* uri);
  // True once for a URL the shell itself asked to load (main thread).
  bool by_shell(const std::string& url);
  // Compiles the frame filter and adds it to the view's content once ready;
  // the shell's loads wait for that (main thread).
  void install_frame_filter();
  void filter_settled();
  void shell_load(const std::string& url);
  // A page of local content (data:, blob:, about:) that the navigation hook
  // refuses to the top frame (main thread).
  bool refused_in_top(const std::string& url);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                 gpointer self);
  void page_load(const std::string& uri, PageLoad load);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  friend class GtkPlatform;
  void emit(WindowEvent::Kind kind);

  GtkPlatform& platform_;
  WindowSettings settings_;
  const std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  mutable std::mutex mu_;  // guards url_ and last_ for readers on other threads
  std::string url_;
  SavedWindow last_;  // size and position while not maximised, and the maximised flag
  bool shown_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  bool start_pending_ = false;  // a load started and not yet committed (main thread)
  // The URLs of the shell's own loads whose navigation has not been decided
  // yet (main thread); a few at most, the oldest dropped.
  static constexpr std::size_t kShellLoadsKept = 8;
  std::deque<std::string> shell_loads_;
  bool frame_filter_ = false;                // the frame filter is in force (main thread)
  bool filter_settled_ = false;              // in force, or it could not be made
  std::optional<std::string> pending_load_;  // the shell's load waiting for the filter
};

// The single-instance check on the session bus (single_instance.cpp).
class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();
  // True: this process is the running instance, and every later start reaches
  // `on_second` on the main thread. False: another instance runs and has been
  // handed `args` (program path first) and the working folder. Fails when no
  // session bus can be reached.
  Result<bool> claim(const std::string& identifier, const std::vector<std::string>& args,
                     SecondInstanceHandler on_second);

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  GApplication* app_ = nullptr;
  SecondInstanceHandler on_second_;
};

class GtkLoop final : public EventLoop {
 public:
  explicit GtkLoop(GtkPlatform& p) : p_(p), main_(std::this_thread::get_id()) {}
  void exit(int status) override;
  void restart() override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

 private:
  GtkPlatform& p_;
  std::thread::id main_;
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(std::vector<std::string> args);
  ~GtkPlatform() override;

  void install_single_instance(SecondInstanceHandler on_second) override;
  void install_log(LogSettings settings) override;
  void install_processes() override;
  void install_opener() override;
  void install_window_state(WindowStateSettings settings) override;
  void install_global_shortcuts(ShortcutHandler handler) override;
  void install_updater() override;
  void install_notifications() override;

  void set_command_handler(CommandHandler handler) override { commands_ = std::move(handler); }
  void set_setup(SetupStep setup) override { setup_ = std::move(setup); }
  void set_window_event_handler(WindowEventHandler h) override { window_events_ = std::move(h); }

  Result<Built> build(AppConfig config) override;
  Result<int> run(RunEventHandler on_event) override;

  EventLoop& loop() override { return loop_; }
  Tasks& tasks() override { return runtime_; }
  Clock& clock() override { return runtime_; }
  Environment& environment() override { return env_; }

  Result<std::shared_ptr<Window>> create_window(WindowSettings settings) override;
  std::shared_ptr<Window> window(const std::string& label) override;

  Logger& logger() override { return *logger_; }
  Processes& processes() override;
  Opener& opener() override;
  GlobalShortcuts& shortcuts() override;
  Updater& updater() override;
  Notifications& notifications() override;
  Tray& tray() override;
  Credentials& credentials() override;

  // For the windows and the loop (main thread).
  void begin_exit(int status, bool restart);
  void window_gone(const std::string& label);
  void window_event(Window& w, WindowEvent& e) {
    if (window_events_) window_events_(w, e);
  }
  void answer_command(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
  void download_started(WebKitDownload* download);
  bool closed() const { return closed_.load(); }
  WebKitWebContext* web_context() const { return web_context_; }
  WebKitUserContentManager* make_content_manager(WebWindow& w);
  AppResponse serve(std::string_view path);

 private:
  [[noreturn]] void missing(const char* facility);
  static void on_download_failed(WebKitDownload* d, GError*, gpointer);
  static void on_download_finished(WebKitDownload* d, gpointer);
  void save_window_state();

  std::vector<std::string> args_;
  // The program as it was started: a restart runs what is there now (an
  // update replaces the file), not the image this process was loaded from.
  std::string program_;
  posix::PosixEnvironment env_;
  posix::ThreadRuntime runtime_;
  GtkLoop loop_;
  std::unique_ptr<Logger> logger_;
  std::set<std::string> installed_;
  std::optional<LogSettings> log_settings_;
  std::optional<WindowStateSettings> window_state_settings_;
  std::optional<WindowStateFile> window_state_file_;
  std::map<std::string, SavedWindow> saved_windows_;
  SecondInstanceHandler on_second_;
  std::optional<SingleInstance> single_instance_;
  ShortcutHandler on_shortcut_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Credentials> credentials_;

  CommandHandler commands_;
  SetupStep setup_;
  WindowEventHandler window_events_;
  RunEventHandler on_event_;
  AppConfig config_;
  bool built_ = false;

  WebKitWebContext* web_context_ = nullptr;
  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;

  bool exiting_ = false;
  bool restart_ = false;
  int status_ = 0;
  std::atomic<bool> closed_{false};
  std::optional<Error> setup_error_;
};

// The facilities in facilities.cpp.
std::unique_ptr<Opener> make_opener();
std::unique_ptr<Notifications> make_notifications(const std::string& app_name);
std::unique_ptr<GlobalShortcuts> make_shortcuts(GtkPlatform& p, ShortcutHandler handler);
// The tray (tray.cpp); its image is kept in a folder named after `identifier`.
std::unique_ptr<Tray> make_tray(const std::string& identifier);
// The keychain on libsecret (credentials.cpp).
std::unique_ptr<Credentials> make_secret_credentials();

// "CmdOrCtrl+Shift+Space" -> "<Ctrl><Shift>space"; nullopt when it does not parse.
std::optional<std::string> keybinder_accelerator(std::string_view accelerator);

// The scripts of the command bridge (bridge.cpp).
extern const char* const kBridgeWorld;
extern const char* const kBridgeHandler;
const char* bridge_world_script();
const char* bridge_page_script();

}  // namespace quillo::platform::gtk
