/*
 * Runs the application on GTK and WebKitGTK: startup, main loop, windows, page commands, downloads
 * and exit. The install_ methods mostly record wishes; build turns them into facilities and
 * registers the app scheme, and run then posts the setup step and enters gtk_main. An exit, a
 * restart or the loss of the last window goes through begin_exit, which makes gtk_main return so
 * that run can save state, stop the tasks and perhaps start the program again. The window map is
 * guarded by windows_mu_ because other threads look windows up; windows are created on the main
 * thread only.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk/gtk_impl.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/posix/curl_updater.h"

namespace quillo::platform::gtk {

std::unique_ptr<Platform> make_platform(std::vector<std::string> args) {
  return std::make_unique<GtkPlatform>(std::move(args));
}

// ---- event loop ----

void GtkLoop::exit(int status) {
  // Posted and not called directly, so this works from other threads and returns before the exit
  // begins.
  post([this, status] { p_.begin_exit(status, false); });
}

void GtkLoop::restart() {
  post([this] { p_.begin_exit(0, true); });
}

void GtkLoop::post(std::function<void()> task) {
  // Once gtk_main has returned, tasks are dropped silently; a caller must not wait for one to run.
  if (p_.closed()) return;
  struct Posted {
    GtkPlatform* p;
    std::function<void()> task;
  };
  // g_idle_add_full may be called from any thread. Default priority puts tasks level with ordinary
  // events instead of behind redraws, and sources of equal priority run in the order they were
  // added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        // Checked again because the platform may have closed between posting and running. The
        // destroy callback frees the record whether or not the task ran.
        if (!posted->p->closed()) posted->task();
        return G_SOURCE_REMOVE;
      },
      new Posted{&p_, std::move(task)}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

// ---- platform ----

GtkPlatform::GtkPlatform(std::vector<std::string> args)
    : args_(args), env_(std::move(args)), loop_(*this) {
  // A console logger, so that logger() works before build. With install_log, build replaces this
  // object, so a reference taken earlier must not be kept.
  LogSettings console;
  logger_ = std::make_unique<posix::SpdLogger>(console);
}

GtkPlatform::~GtkPlatform() = default;

// Reaching for a facility that doesn't exist is a programming error, so the process stops. As this
// never returns, the accessors can dereference their pointer right after the check.
void GtkPlatform::missing(const char* facility) {
  std::fprintf(stderr, "the %s facility was used without being installed\n", facility);
  std::abort();
}

// Only recorded: the claim needs the identifier, which comes with the config in build. Calling
// this after build has no effect.
void GtkPlatform::install_single_instance(SecondInstanceHandler on_second) {
  installed_.insert("single_instance");
  on_second_ = std::move(on_second);
}

void GtkPlatform::install_log(LogSettings settings) {
  installed_.insert("log");
  log_settings_ = std::move(settings);
}

// Created at once, like the opener, so both can be used before build.
void GtkPlatform::install_processes() {
  installed_.insert("processes");
  processes_ = std::make_unique<posix::PosixProcesses>();
}

void GtkPlatform::install_opener() {
  installed_.insert("opener");
  opener_ = make_opener();
}

void GtkPlatform::install_window_state(WindowStateSettings settings) {
  installed_.insert("window_state");
  window_state_settings_ = std::move(settings);
}

void GtkPlatform::install_global_shortcuts(ShortcutHandler handler) {
  installed_.insert("global_shortcuts");
  on_shortcut_ = std::move(handler);
}

void GtkPlatform::install_updater() { installed_.insert("updater"); }

void GtkPlatform::install_notifications() { installed_.insert("notifications"); }

Processes& GtkPlatform::processes() {
  if (!processes_) missing("processes");
  return *processes_;
}
Opener& GtkPlatform::opener() {
  if (!opener_) missing("opener");
  return *opener_;
}
// The object is made in build, after GTK has started; calling this earlier aborts even when the
// facility was installed. The updater and notifications behave the same way.
GlobalShortcuts& GtkPlatform::shortcuts() {
  if (!shortcuts_) missing("global_shortcuts");
  return *shortcuts_;
}
Updater& GtkPlatform::updater() {
  if (!updater_) missing("updater");
  return *updater_;
}
Notifications& GtkPlatform::notifications() {
  if (!notifications_) missing("notifications");
  return *notifications_;
}
Tray& GtkPlatform::tray() {
  // Made on first use and kept, with no install step. A call before build finds no identifier and
  // fixes the name "quillo" for the whole run.
  if (!tray_) tray_ = make_tray(config_.identifier.empty() ? "quillo" : config_.identifier);
  return *tray_;
}
Credentials& GtkPlatform::credentials() {
  if (!credentials_) credentials_ = make_secret_credentials();
  return *credentials_;
}

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AppResponse r = p->serve(path ? path : "/");
  // g_bytes_new copies the body and the stream holds its own reference to the bytes, so nothing
  // depends on `r` once the response is finished.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, which is why they aren't released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  static_cast<GtkPlatform*>(self)->download_started(download);
}

}  // namespace

AppResponse GtkPlatform::serve(std::string_view path) {
  if (config_.app_scheme) return config_.app_scheme(path);
  return AppResponse{404, "text/plain", "not found", {}};
}

// The order matters: the logger comes first so that a failed instance check lands in the
// configured log, and the instance check precedes GTK so that a second start hands over without
// needing a display. built_ is set only at the end, so after HandedOver or a failure run still
// refuses.
Result<Built> GtkPlatform::build(AppConfig config) {
  if (built_) return Fail("the application is built already");
  config_ = std::move(config);
  env_.set_identifier(config_.identifier);
  if (log_settings_) {
    LogSettings s = *log_settings_;
    if (auto dir = env_.app_log_dir()) s.file = *dir / (config_.product_name + ".log");
    logger_ = std::make_unique<posix::SpdLogger>(s);
  }
  if (installed_.contains("single_instance")) {
    auto& single = single_instance_.emplace();
    // Three outcomes: an error is logged and startup goes on without the check, true goes on as
    // the running instance, and false ends build because the other instance has the arguments.
    auto primary = single.claim(config_.identifier, args_, on_second_);
    if (!primary)
      logger_->write(Level::Warn, "single_instance",
                     "no single-instance check: " + primary.error().Text());
    else if (!*primary)
      return Built::HandedOver;
  }
  if (!gtk_init_check(nullptr, nullptr)) return Fail("no display");
  if (window_state_settings_) {
    if (auto dir = env_.app_config_dir()) {
      window_state_file_.emplace(*dir / window_state_settings_->file_name);
      if (auto saved = window_state_file_->load()) saved_windows_ = std::move(*saved);
    }
  }
  std::error_code ec;
  // Read now and not at restart: once the file has been replaced, Linux reports the old path with
  // " (deleted)" added. On failure program_ stays empty and the users of it fall back.
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) program_ = exe.string();
  if (installed_.contains("updater")) {
    std::filesystem::path dir = program_.empty() ? std::filesystem::path(".")
                                                 : std::filesystem::path(program_).parent_path();
    // The updater gets the program's folder and file name apart: "/opt/app/shell" gives "/opt/app"
    // and "shell". Without a known path these are "." and "quillo-desktop".
    updater_ = std::make_unique<posix::CurlUpdater>(
        config_.updater, "QuilloDesktop/" + config_.version + " (linux)", dir,
        program_.empty() ? std::string("quillo-desktop")
                         : std::filesystem::path(program_).filename().string());
    // Only the first instance gets here, so no install of another one runs.
    posix::remove_update_leftovers(dir);
  }
  if (installed_.contains("notifications"))
    notifications_ = make_notifications(config_.product_name);
  if (installed_.contains("global_shortcuts")) shortcuts_ = make_shortcuts(*this, on_shortcut_);

  web_context_ = webkit_web_context_get_default();
  // `this` is handed over as a raw pointer and the default context is shared by the process, so
  // the platform must outlive any request for the scheme.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(),
                                         on_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Keeps app resources from counting as mixed content when a secure page includes them.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  std::vector<std::string> langs = env_.preferred_languages();
  if (!langs.empty()) {
    // Holds pointers into `langs`, which must stay unchanged until the call below; the list ends
    // with a null pointer.
    std::vector<const char*> list;
    for (const auto& l : langs) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context_, list.data());
  }
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
  built_ = true;
  return Built::Primary;
}

Result<int> GtkPlatform::run(RunEventHandler on_event) {
  if (!built_) return Fail("the application is not built");
  on_event_ = std::move(on_event);
  // Posted so that setup runs inside gtk_main, with the loop already turning; gtk_main_quit on
  // failure then has a loop to end.
  loop_.post([this] {
    if (setup_) {
      if (auto r = setup_(); !r) {
        setup_error_ = r.error();
        // Set before the windows are destroyed, so that window_gone doesn't take the last one as a
        // reason to call begin_exit.
        exiting_ = true;
        std::vector<std::shared_ptr<WebWindow>> all;
        {
          std::lock_guard lock(windows_mu_);
          for (auto& [label, w] : windows_) all.push_back(w);
        }
        for (auto& w : all) w->destroy();
        gtk_main_quit();
        return;
      }
    }
    if (on_event_) on_event_(RunEvent::Ready);
  });
  gtk_main();
  // From here on post drops tasks, including those queued but not yet run.
  closed_ = true;
  save_window_state();
  if (!setup_error_ && on_event_) on_event_(RunEvent::Exit);
  // Sleeping tasks wake and return; a task still busy after the grace time
  // is left to the end of the process.
  bool idle = runtime_.stop(std::chrono::milliseconds(2000));
  // After the tasks have stopped, so their last lines are included, and before execv and _Exit,
  // neither of which runs destructors.
  if (auto* l = dynamic_cast<posix::SpdLogger*>(logger_.get())) l->flush();
  if (restart_) {
    // argv points into these strings, so they must live until execv. That call returns only on
    // failure, and run then ends like a normal exit.
    std::vector<std::string> args = posix::restart_arguments(args_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program_.empty() ? "/proc/self/exe" : program_.c_str(), argv.data());
    std::fprintf(stderr, "restart failed\n");
  }
  if (setup_error_) return Fail(*setup_error_);
  // A task is still running and may use this object, so the process ends without destructors.
  // _Exit doesn't flush stdio either, hence the fflush.
  if (!idle) {
    std::fflush(nullptr);
    std::_Exit(status_);
  }
  return status_;
}

void GtkPlatform::begin_exit(int status, bool restart) {
  // The first call wins: a restart requested after exit(3) changes nothing, and the status stays
  // 3. The flag also stops create_window from adding windows during the exit.
  if (exiting_) return;
  exiting_ = true;
  status_ = status;
  restart_ = restart;
  // Sent before the windows are destroyed, so the handler can still reach them.
  if (on_event_) on_event_(RunEvent::ExitRequested);
  // Copied under the lock and destroyed outside it: window_gone takes the same non-recursive mutex
  // and erases from the map, which would deadlock or break the loop. The copies also keep each
  // window alive during destroy.
  std::vector<std::shared_ptr<WebWindow>> all;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) w->destroy();
  gtk_main_quit();
}

void GtkPlatform::window_gone(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Taken before the erase, because save_window_state can only ask windows still in the map.
    if (auto s = it->second->saved_state()) saved_windows_[label] = *s;
    windows_.erase(it);
    // Decided under the lock but acted on after its release, since begin_exit locks windows_mu_
    // itself.
    last = windows_.empty();
  }
  // The last window gone ends the application, as the framework does.
  if (last && !exiting_) begin_exit(0, false);
}

void GtkPlatform::save_window_state() {
  if (!window_state_file_ || !window_state_settings_) return;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (auto s = w->saved_state()) saved_windows_[label] = *s;
  }
  // The file is read again and only the enabled fields are overwritten. With just size enabled, a
  // stored position of 10, 20 survives while inner_size changes, and labels not seen in this run
  // stay in the file.
  auto merged = window_state_file_->load().value_or(std::map<std::string, SavedWindow>{});
  for (auto& [label, s] : saved_windows_) {
    SavedWindow& m = merged[label];
    if (window_state_settings_->size) m.inner_size = s.inner_size;
    if (window_state_settings_->position) m.position = s.position;
    if (window_state_settings_->maximized) m.maximized = s.maximized;
  }
  if (auto r = window_state_file_->save(merged); !r)
    logger_->write(Level::Warn, "window_state", "window state not saved: " + r.error().Text());
}

Result<std::shared_ptr<Window>> GtkPlatform::create_window(WindowSettings settings) {
  if (!loop_.on_main_thread()) return Fail("windows are made on the main thread");
  if (!built_) return Fail("the application is not built");
  if (exiting_) return Fail("the application is ending");
  std::string label = settings.label;
  {
    std::lock_guard lock(windows_mu_);
    // Checking here and inserting in a later locked block is sound only because windows are added
    // on the main thread alone.
    if (windows_.contains(label)) return Fail(fmt::format("a window labelled {} exists", label));
  }
  std::optional<SavedWindow> saved;
  if (window_state_settings_) {
    if (auto it = saved_windows_.find(label); it != saved_windows_.end()) {
      saved = it->second;
      if (!window_state_settings_->size) saved->inner_size = settings.inner_size;
      if (!window_state_settings_->maximized) saved->maximized = false;
      // Each side is raised to the minimum separately: a saved 300 x 900 with a minimum of 400 x
      // 600 opens at 400 x 900.
      if (settings.min_inner_size) {
        saved->inner_size.width = std::max(saved->inner_size.width, settings.min_inner_size->width);
        saved->inner_size.height =
            std::max(saved->inner_size.height, settings.min_inner_size->height);
      }
    }
  }
  auto w = std::make_shared<WebWindow>(*this, std::move(settings));
  {
    std::lock_guard lock(windows_mu_);
    // Registered before create, so lookups by label already work while the native window is being
    // made; another thread may therefore get a window that isn't ready. A failed create takes the
    // entry out again.
    windows_[label] = w;
  }
  if (auto r = w->create(saved); !r) {
    std::lock_guard lock(windows_mu_);
    windows_.erase(label);
    return Fail(r.error());
  }
  return std::shared_ptr<Window>(w);
}

// The returned pointer shares ownership, so the window object stays valid after the lock is
// released, even if window_gone erases it. An unknown label gives null.
std::shared_ptr<Window> GtkPlatform::window(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

WebKitUserContentManager* GtkPlatform::make_content_manager(WebWindow& w) {
  WebKitUserContentManager* m = webkit_user_content_manager_new();
  // The handler is registered only in the bridge's own script world, so scripts in the page's
  // world don't see it.
  webkit_user_content_manager_register_script_message_handler_with_reply(m, kBridgeHandler,
                                                                         kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(m, signal.c_str(), G_CALLBACK(WebWindow::on_script_message), &w);
  // Both scripts are limited to pages of the app's origin and to the top frame, so a foreign page
  // or an embedded frame gets no bridge. They run at document start, ahead of the page's own
  // scripts.
  std::string pattern = std::string(kAppOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* world = webkit_user_script_new_for_world(
      bridge_world_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  WebKitUserScript* page =
      webkit_user_script_new(bridge_page_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(m, world);
  webkit_user_content_manager_add_script(m, page);
  // The manager keeps its own references to the scripts; the manager itself is returned with a
  // reference that the caller must release.
  webkit_user_script_unref(world);
  webkit_user_script_unref(page);
  return m;
}

// Sends exactly one reply on every path, as the page is waiting for it: a refusal, an unknown
// command, the command's error or its value.
void GtkPlatform::answer_command(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Gives an empty string when the message isn't an object or the property is missing or not a
  // string.
  auto text = [&](const char* name) {
    std::string out;
    if (!jsc_value_is_object(message)) return out;
    JSCValue* v = jsc_value_object_get_property(message, name);
    if (v && jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s;
      g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
  };
  CommandCall call;
  call.window_label = w.label();
  // The address comes from the view and not from the message, so the access check doesn't rest on
  // what the page says about itself.
  const char* uri = w.view_ ? webkit_web_view_get_uri(w.view_) : nullptr;
  call.page_url = uri ? uri : "";
  call.command = text("cmd");
  call.args_json = text("args");
  if (call.args_json.empty()) call.args_json = "{}";

  // Checked before the handler is called, so a refused command has no effect and gets the same
  // answer whether or not it exists.
  if (!permits(config_.access, call.window_label, call.page_url, call.command)) {
    webkit_script_message_reply_return_error_message(
        reply, command_not_allowed_text(call.command).c_str());
    return;
  }
  // An empty optional means the command is unknown, which is also the answer when no handler is
  // set; a Result inside it is the command's own success or error.
  std::optional<Result<std::string>> answer;
  if (commands_) answer = commands_(call);
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply,
                                                     command_not_found_text(call.command).c_str());
    return;
  }
  if (!*answer) {
    webkit_script_message_reply_return_error_message(reply, answer->error().Text().c_str());
    return;
  }
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), (*answer)->c_str());
  // When no value could be made from the JSON, the page gets null and the reply still goes out.
  if (value == nullptr) value = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Attached to the download and freed with it. It holds the window's label and not a pointer,
// because the window may close before the download ends.
struct DownloadInfo {
  GtkPlatform* p;
  std::string label;
  std::string url;
  bool failed = false;
};

void GtkPlatform::download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::shared_ptr<WebWindow> owner;
  {
    // The matching window is kept by shared pointer so that its hook can run after the lock is
    // released; a hook that looks up a window would otherwise deadlock.
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (w->view_ == view) owner = w;
  }
  if (!owner) return;
  auto* info = new DownloadInfo{this, owner->label(), "", false};
  if (WebKitURIRequest* req = webkit_download_get_request(download))
    info->url = webkit_uri_request_get_uri(req);
  g_object_set_data_full(G_OBJECT(download), "quillo-download", info,
                         [](gpointer d) { delete static_cast<DownloadInfo*>(d); });
  const auto& hook = owner->settings_.hooks.on_download;
  if (hook) {
    DownloadEvent e{DownloadEvent::Kind::Requested, info->url, false};
    // A refused download is cancelled before the signals are connected, so the hook gets no
    // Finished event for it.
    if (!hook(*owner, e)) {
      webkit_download_cancel(download);
      return;
    }
  }
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

void GtkPlatform::on_download_failed(WebKitDownload* d, GError*, gpointer) {
  auto* i = static_cast<DownloadInfo*>(g_object_get_data(G_OBJECT(d), "quillo-download"));
  // WebKit emits "finished" after "failed" as well, so the flag is all that tells the two endings
  // apart there.
  if (i) i->failed = true;
}

void GtkPlatform::on_download_finished(WebKitDownload* d, gpointer) {
  auto* i = static_cast<DownloadInfo*>(g_object_get_data(G_OBJECT(d), "quillo-download"));
  if (!i) return;
  // Looked up again by label; if the window has closed, nobody is told. The cast is valid because
  // the map holds only WebWindow objects.
  auto w = std::static_pointer_cast<WebWindow>(i->p->window(i->label));
  if (!w || !w->settings_.hooks.on_download) return;
  DownloadEvent e{DownloadEvent::Kind::Finished, i->url, !i->failed};
  w->settings_.hooks.on_download(*w, e);
}

}  // namespace quillo::platform::gtk
