// The platform layer: everything the shell asks of the desktop framework, as
// one interface. The shell's logic (shell/src) is written against this header
// and the facility headers beside it only; gtk/ implements it on GTK 3 and
// WebKitGTK, fake/ for the logic tests.
//
// Life of an application, in the order the shell drives it:
//   1. install_* each facility the shell uses (the order is recorded: the fake
//      lets tests check it), with its settings;
//   2. set the command handler, the setup step and the window-event handler;
//   3. build(config): the facilities start for real (the single-instance check
//      hands a second start over here, the log file opens); then
//   4. run(on_event): the event loop on the calling thread, which becomes the
//      main thread. When it is ready the setup step runs once, then Ready is
//      delivered; it returns the exit status after Exit.
// A facility's accessor may only be used after its install_* call; using one
// that was not installed is a programming error and aborts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/app_scheme.h"
#include "platform/credentials.h"
#include "platform/environment.h"
#include "platform/event_loop.h"
#include "platform/logging.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/shortcut.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/updater.h"
#include "platform/window.h"
#include "platform/window_state.h"

namespace quillo::platform {

// What the application is, from its generated context.
struct AppConfig {
  std::string identifier;    // names the per-user folders and the single-instance lock
  std::string product_name;  // names the log file
  std::string version;
  AppSchemeHandler app_scheme;  // serves the app's own origin
  AccessTable access;           // which page may call which command
  UpdaterSettings updater;
};

enum class Built {
  Primary,     // this process is the running instance
  HandedOver,  // another instance runs and got this start's arguments: end with status 0
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using SetupStep = std::function<Result<void>()>;
using RunEventHandler = std::function<void(RunEvent event)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // Facilities, in the order the shell installs them.
  virtual void install_single_instance(SecondInstanceHandler on_second) = 0;
  virtual void install_log(LogSettings settings) = 0;
  virtual void install_processes() = 0;
  virtual void install_opener() = 0;
  virtual void install_window_state(WindowStateSettings settings) = 0;
  virtual void install_global_shortcuts(ShortcutHandler handler) = 0;
  virtual void install_updater() = 0;
  virtual void install_notifications() = 0;

  // Application-wide hooks; each runs on the main thread.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup(SetupStep setup) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;

  virtual Result<Built> build(AppConfig config) = 0;
  // Runs the event loop until Exit; returns the exit status. A failed setup
  // step ends the loop at once and `run` returns its error.
  virtual Result<int> run(RunEventHandler on_event) = 0;

  // Always there.
  virtual EventLoop& loop() = 0;
  virtual Tasks& tasks() = 0;
  virtual Clock& clock() = 0;
  virtual Environment& environment() = 0;

  // Windows. create_window: main thread, after build. window(): any thread;
  // nullptr when no window has that label (or it is gone).
  virtual Result<std::shared_ptr<Window>> create_window(WindowSettings settings) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;

  // Installed facilities.
  virtual Logger& logger() = 0;  // before install_log: standard output at Info
  virtual Processes& processes() = 0;
  virtual Opener& opener() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual Updater& updater() = 0;
  virtual Notifications& notifications() = 0;
  virtual Tray& tray() = 0;
  virtual Credentials& credentials() = 0;
};

}  // namespace quillo::platform
