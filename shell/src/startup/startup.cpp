/*
 * Brings the shell up, runs its event loop and ends the process. run makes the App, assemble
 * registers the facilities and handlers and builds the platform, and setup_app, registered as the
 * setup step, makes the window and tray before it starts the agent. The handlers capture the App
 * by reference, so it has to outlive them. The quitting flag in AgentState decides whether closing
 * the main window hides it or goes through.
 */
#include "startup/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "core/app.h"
#include "core/assets.h"
#include "supervisor/supervisor.h"
#include "tray/tray_menu.h"
#include "updates/updates.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

// A fatal stop before the agent was started: the message on standard error and
// in the log, then the end of the process.
[[noreturn]] void fatal(App* app, const std::string& message, int status = 101) {
  // Without an App there is no logger to reach, and the message goes to standard error alone.
  if (app) app->error(kLibTarget, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(status);
}

// Makes the context on a named thread with an 8 MiB stack and waits for it.
Result<Context> context_on_own_thread() {
  // The thread writes into this stack frame, so the function must not return before pthread_join;
  // the join also makes the written result visible here.
  struct Job {
    std::optional<Result<Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        // Linux limits a thread name to 15 characters; this one has 14.
        pthread_setname_np(pthread_self(), "quillo-context");
        auto* j = static_cast<Job*>(data);
        j->result = build_context(embedded_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Without the thread, result would stay empty and the dereference at the end would be undefined.
  // A failure of build_context is different: it comes back inside the Result.
  if (rc != 0) {
    std::fprintf(stderr, "can't start the thread that makes the application context\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

Result<platform::Built> assemble(App& app) {
  platform::Platform& p = app.platform();
  // 1. The facilities, in this order.
  p.install_single_instance([&app](const std::vector<std::string>& args, const std::string& cwd) {
    on_second_instance(app, args, cwd);
  });
  p.install_log(platform::LogSettings{});
  p.install_processes();
  p.install_opener();
  p.install_window_state(platform::WindowStateSettings{});
  p.install_global_shortcuts([&app](const std::string& accelerator, platform::ShortcutState s) {
    on_ask_shortcut(app, accelerator, s);
  });
  p.install_updater();
  p.install_notifications();
  // 2. The two records exist with the App, empty.
  // 3. The hooks, the supervisor's to the updates first.
  connect_updates(app);
  p.set_command_handler(
      [&app](const platform::CommandCall& call) { return dispatch_command(app, call); });
  p.set_setup([&app] { return setup_app(app); });
  p.set_window_event_handler(
      [&app](platform::Window& w, platform::WindowEvent& e) { hide_main_on_close(app, w, e); });
  // 4. The context.
  auto context = context_on_own_thread();
  if (!context) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n",
                 context.error().Text().c_str());
    std::fflush(nullptr);
    std::exit(101);
  }
  // app.context() dereferences its optional unchecked, so the context must be set before it is
  // read below and before the build puts the handlers to use.
  app.set_context(std::move(*context));
  // 5. The build.
  const Context& c = app.context();
  platform::AppConfig config;
  config.identifier = c.identifier;
  config.product_name = c.product_name;
  config.version = c.version;
  // The context is reached through the App at each request, so the assets are not copied into the
  // configuration.
  config.app_scheme = [&app](std::string_view path) { return serve_asset(app.context(), path); };
  config.access = c.access;
  config.updater = c.updater;
  auto built = p.build(std::move(config));
  if (!built) return Fail(Error::Prefix("error while building Quillo: ", built.error()));
  return *built;
}

void run(platform::Platform& platform) {
  // The App lives until the process ends: tasks may still hold it.
  auto* app = new App(platform);
  auto built = assemble(*app);
  if (!built) fatal(app, built.error().Text());
  // HandedOver is no failure: the process ends with status 0 and never enters the event loop.
  if (*built == platform::Built::HandedOver) {
    std::fflush(nullptr);
    std::exit(0);
  }
  auto status = platform.run([app](platform::RunEvent e) { on_run_event(*app, e); });
  if (!status) fatal(app, "error while running Quillo: " + status.error().Text());
  std::fflush(nullptr);
  std::exit(*status);
}

Result<void> setup_app(App& app) {
  platform::Platform& p = app.platform();
  // A window or tray that can't be made fails the setup before the agent is started, while an
  // unavailable shortcut costs only a warning.
  if (auto w = p.create_window(main_window_settings(app)); !w) return Fail(w.error());
  if (auto t = build_tray(app); !t) return t;
  if (auto s = p.shortcuts().register_shortcut(std::string(kAskShortcut)); !s)
    app.warn(kLibTarget, "global shortcut {} unavailable: {}", kAskShortcut, s.error().Text());
  start_agent(app);
  announce_installed_update(app);
  (void)handle_update_flags(app, p.environment().args());
  return Ok();
}

void hide_main_on_close(App& app, platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::CloseRequested || window.label() != kMainWindow)
    return;
  // The lock lasts for this statement only, so it is not held while the window is hidden.
  bool quitting = app.agent_state().lock()->quitting;
  // During an exit the close goes through. At other times it is cancelled and the window hidden,
  // which leaves the agent running.
  if (quitting) return;
  event.prevent_close = true;
  (void)window.hide();
}

std::optional<Result<std::string>> dispatch_command(App& app, const platform::CommandCall& call) {
  if (call.command == "retry_agent") {
    retry_agent(app);
    return Result<std::string>("null");
  }
  // An unknown name gives nullopt, which the caller can tell from a command that ran and failed.
  return std::nullopt;
}

void on_run_event(App& app, platform::RunEvent event) {
  switch (event) {
    case platform::RunEvent::ExitRequested:
      // Set at the request, before Exit arrives, so that hide_main_on_close no longer cancels a
      // close that comes in between.
      app.agent_state().lock()->quitting = true;
      break;
    case platform::RunEvent::Exit:
      // stop_agent sets quitting itself, so an Exit with no ExitRequested before it is covered
      // too.
      stop_agent(app);
      break;
    case platform::RunEvent::Ready:
      break;
  }
}

void on_ask_shortcut(App& app, const std::string&, platform::ShortcutState state) {
  // Acting on the release as well would respond twice to one keystroke.
  if (state == platform::ShortcutState::Pressed) show_app_path(app, "/app/ask");
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // Arguments that handle_update_flags accepts don't bring the window forward from here; any other
  // second start does.
  if (!handle_update_flags(app, args)) show_main_window(app);
}

}  // namespace quillo::shell
