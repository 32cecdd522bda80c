#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/gtk/file_drop.h"
#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {
namespace {

Error closed_error() { return Error("window closed"); }

// The document loads that the frame filter stops: every one but those of the
// agent's host, of local content and of the app's own pages. The web view
// asks no filter before it asks for a navigation's policy, so the filter is
// what keeps a navigation it cannot place (a sub-frame's or the top frame's)
// from sending any request.
constexpr const char* kFrameFilter = R"json([
  {"trigger": {"url-filter": ".*", "resource-type": ["document"]}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^http://127\\.0\\.0\\.1:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^quillo:"}, "action": {"type": "ignore-previous-rules"}}
])json";

// A navigation that the frame filter stops and that, in the top frame, would
// open outside.
bool stopped_by_frame_filter(std::string_view url) {
  if (url.starts_with("http://127.0.0.1:")) return false;
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
    if (url.starts_with(scheme)) return true;
  return false;
}

std::string css_colour(Rgba c) {
  return fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r, c.g, c.b,
                     c.a / 255.0);
}

}  // namespace

WebWindow::WebWindow(GtkPlatform& platform, WindowSettings settings)
    : platform_(platform), settings_(std::move(settings)), label_(settings_.label) {}

WebWindow::~WebWindow() = default;

Result<void> WebWindow::create(const std::optional<SavedWindow>& saved) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return Fail("can't make a window");
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, settings_.title.c_str());
  gtk_window_set_default_size(w, settings_.inner_size.width, settings_.inner_size.height);
  if (settings_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = settings_.min_inner_size->width;
    hints.min_height = settings_.min_inner_size->height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, settings_.resizable);
  gtk_window_set_decorated(w, settings_.decorated);
  gtk_window_set_accept_focus(w, settings_.focused);
  if (saved) {
    gtk_window_set_default_size(w, saved->inner_size.width, saved->inner_size.height);
    gtk_window_move(w, saved->position.x, saved->position.y);
    if (saved->maximized) gtk_window_maximize(w);
    last_ = *saved;
  } else if (settings_.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  // The background needs both: the window's own paint and the web view's.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = css_colour(settings_.background);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitUserContentManager* content = platform_.make_content_manager(*this);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", platform_.web_context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  GdkRGBA bg{settings_.background.r / 255.0, settings_.background.g / 255.0,
             settings_.background.b / 255.0, settings_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  // Every window.open reaches "create", which never makes a window and hands
  // the URL to the new-window hook; WebKit's own blocker would drop the ones
  // made outside a click without a word.
  webkit_settings_set_javascript_can_open_windows_automatically(ws, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  if (!settings_.native_file_drop) watch_file_drops(view_, weak_from_this(), platform_.tasks());
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);

  // The first page loads once the frame filter is in force (or could not be).
  pending_load_ = settings_.url;
  install_frame_filter();
  gtk_widget_show_all(GTK_WIDGET(view_));
  if (settings_.visible) {
    gtk_widget_show(window_);
    shown_ = true;
    if (settings_.focused) gtk_window_present(w);
  }
  return Ok();
}

void WebWindow::shell_load(const std::string& url) {
  if (!filter_settled_) {
    pending_load_ = url;  // the latest wins, as it would have replaced the others
    return;
  }
  if (shell_loads_.size() >= kShellLoadsKept) shell_loads_.pop_front();
  shell_loads_.push_back(url);
  webkit_web_view_load_uri(view_, url.c_str());
}

void WebWindow::filter_settled() {
  filter_settled_ = true;
  if (auto url = std::exchange(pending_load_, std::nullopt)) shell_load(*url);
}

void WebWindow::install_frame_filter() {
  static_assert(std::string_view(kAppScheme) == "quillo",
                "the frame filter names the app's scheme");
  auto dir = platform_.environment().app_data_dir();
  if (!dir) {
    // No filter: the navigations that cannot be placed count as the top frame's.
    filter_settled();
    return;
  }
  std::string folder = (*dir / "content-filters").string();
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* rules = g_bytes_new_static(kFrameFilter, std::strlen(kFrameFilter));
  auto* self = new std::weak_ptr<WebWindow>(weak_from_this());
  webkit_user_content_filter_store_save(
      store, "frames", rules, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::weak_ptr<WebWindow>> weak(
            static_cast<std::weak_ptr<WebWindow>*>(data));
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), res, nullptr);
        auto w = weak->lock();
        if (w && w->alive()) {
          if (filter) {
            webkit_user_content_manager_add_filter(
                webkit_web_view_get_user_content_manager(w->view_), filter);
            w->frame_filter_ = true;
          }
          w->filter_settled();
        }
        if (filter) webkit_user_content_filter_unref(filter);
      },
      self);
  g_bytes_unref(rules);
  g_object_unref(store);
}

Result<void> WebWindow::on_main(std::function<Result<void>(WebWindow&)> op) {
  if (platform_.loop().on_main_thread()) {
    if (!alive()) return Fail(closed_error());
    return op(*this);
  }
  if (platform_.closed()) return Fail(closed_error());
  platform_.loop().post([self = shared_from_this(), op = std::move(op)] {
    if (self->alive()) (void)op(*self);
  });
  return Ok();
}

std::string WebWindow::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

void WebWindow::set_url(const char* uri) {
  std::lock_guard lock(mu_);
  url_ = uri ? uri : "";
}

Result<void> WebWindow::navigate(const std::string& url) {
  return on_main([url](WebWindow& w) -> Result<void> {
    w.shell_load(url);
    return Ok();
  });
}

Result<void> WebWindow::eval(const std::string& script) {
  return on_main([script](WebWindow& w) -> Result<void> {
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return Ok();
  });
}

void WebWindow::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  auto task = [script, done](WebWindow& w) mutable -> Result<void> {
    struct Pending {
      std::function<void(Result<std::string>)> done;
    };
    auto* pending = new Pending{std::move(done)};
    webkit_web_view_evaluate_javascript(
        w.view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            std::string text = error ? error->message : "script failed";
            if (error) g_error_free(error);
            p->done(Fail(text));
            return;
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* j = jsc_value_to_json(value, 0);
            if (j) {
              json = j;
              g_free(j);
            }
          }
          g_object_unref(value);
          p->done(std::move(json));
        },
        pending);
    return Ok();
  };
  auto posted = on_main(std::move(task));
  if (!posted && done) done(Fail(posted.error()));
}

Result<void> WebWindow::show() {
  return on_main([](WebWindow& w) -> Result<void> {
    gtk_widget_show(w.window_);
    w.shown_ = true;
    return Ok();
  });
}

Result<void> WebWindow::hide() {
  return on_main([](WebWindow& w) -> Result<void> {
    gtk_widget_hide(w.window_);
    return Ok();
  });
}

Result<void> WebWindow::unminimize() {
  return on_main([](WebWindow& w) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(w.window_));
    return Ok();
  });
}

Result<void> WebWindow::minimize() {
  return on_main([](WebWindow& w) -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(w.window_));
    return Ok();
  });
}

Result<void> WebWindow::set_focus() {
  return on_main([](WebWindow& w) -> Result<void> {
    gtk_window_present(GTK_WINDOW(w.window_));
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
    return Ok();
  });
}

Result<void> WebWindow::close() {
  return on_main([](WebWindow& w) -> Result<void> {
    gtk_window_close(GTK_WINDOW(w.window_));
    return Ok();
  });
}

Result<void> WebWindow::set_size(Size size) {
  return on_main([size](WebWindow& w) -> Result<void> {
    gtk_window_resize(GTK_WINDOW(w.window_), size.width, size.height);
    return Ok();
  });
}

Result<Geometry> WebWindow::geometry() const {
  if (!platform_.loop().on_main_thread()) return Fail("geometry is read on the main thread");
  if (!alive()) return Fail(closed_error());
  Geometry g;
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_get_size(w, &g.inner_size.width, &g.inner_size.height);
  gtk_window_get_position(w, &g.position.x, &g.position.y);
  g.maximized = maximized_;
  g.minimized = minimized_;
  g.visible = gtk_widget_get_visible(window_);
  return g;
}

void WebWindow::destroy() {
  if (alive()) gtk_widget_destroy(window_);
}

std::optional<SavedWindow> WebWindow::saved_state() const {
  std::lock_guard lock(mu_);
  if (!shown_ || last_.inner_size.width <= 0) return std::nullopt;
  return last_;
}

void WebWindow::emit(WindowEvent::Kind kind) {
  WindowEvent e;
  e.kind = kind;
  platform_.window_event(*this, e);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  w->platform_.window_event(*w, e);
  return e.prevent_close ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  auto keep = w->shared_from_this();  // the registry may drop its reference below
  // The web view may outlive this object (WebKit keeps references of its own).
  if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->emit(WindowEvent::Kind::Destroyed);
  w->platform_.window_gone(w->label_);
}

gboolean WebWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->maximized_ || w->minimized_) return FALSE;
  SavedWindow s;
  gtk_window_get_size(GTK_WINDOW(widget), &s.inner_size.width, &s.inner_size.height);
  gtk_window_get_position(GTK_WINDOW(widget), &s.position.x, &s.position.y);
  bool moved, resized;
  {
    std::lock_guard lock(w->mu_);
    moved = s.position != w->last_.position;
    resized = s.inner_size != w->last_.inner_size;
    w->last_.inner_size = s.inner_size;
    w->last_.position = s.position;
  }
  if (moved) w->emit(WindowEvent::Kind::Moved);
  if (resized) w->emit(WindowEvent::Kind::Resized);
  return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  std::lock_guard lock(w->mu_);
  w->last_.maximized = w->maximized_;
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->emit(WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->emit(WindowEvent::Kind::Unfocused);
  return FALSE;
}

bool WebWindow::by_shell(const std::string& url) {
  auto it = std::find(shell_loads_.begin(), shell_loads_.end(), url);
  if (it == shell_loads_.end()) return false;
  shell_loads_.erase(it);
  return true;
}

bool WebWindow::refused_in_top(const std::string& url) {
  const auto& hook = settings_.hooks.on_navigation;
  bool local = url.starts_with("data:") || url.starts_with("blob:") || url.starts_with("about:");
  return local && hook && !hook(Navigation{url, Navigation::Frame::Top, false});
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const auto& hook = w->settings_.hooks.on_navigation;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // WebKitGTK does not say here which frame navigates.
    Navigation n{webkit_uri_request_get_uri(request), Navigation::Frame::Unknown, false};
    n.by_shell = w->by_shell(n.url);
    // A page's own navigation outside: the frame filter stops it before any
    // request goes out, silently in a sub-frame; the top frame's failure to
    // load (on_load_failed) asks the hook then. A click goes to the hook at
    // once, so that the page's own requests are not cut off by a load.
    if (!n.by_shell && w->frame_filter_ && !webkit_navigation_action_is_user_gesture(action) &&
        stopped_by_frame_filter(n.url))
      return FALSE;
    if (hook && !hook(n)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The answer names the frame: a page of a local scheme that the top frame
    // would show is asked about again, now as the top frame's. Downloads go on.
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
    if (webkit_response_policy_decision_is_main_frame_main_resource(r) &&
        webkit_response_policy_decision_is_mime_type_supported(r) && w->refused_in_top(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (w->settings_.hooks.on_new_window) w->settings_.hooks.on_new_window(url);
    return TRUE;
  }
  return FALSE;  // responses: the web view's default (render or download)
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // window.open comes here without a new-window policy decision.
  auto* w = static_cast<WebWindow*>(self);
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (w->settings_.hooks.on_new_window) w->settings_.hooks.on_new_window(url);
  return nullptr;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  w->set_url(uri);
  // When a page starts a load, the view still names the page it leaves (and
  // the window's very first load has no URI yet): the start is reported once
  // the load is committed, with the URI of the page that now loads.
  if (event == WEBKIT_LOAD_STARTED) {
    w->start_pending_ = true;
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED && w->start_pending_) {
    w->start_pending_ = false;
    std::string page = uri ? uri : "";
    w->page_load(page, PageLoad::Started);
    // The blank page loads without an answer to ask about; once it is the
    // top frame's page and may not be, the window goes back to the one before.
    if (w->refused_in_top(page) && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
    return;
  }
  if (event == WEBKIT_LOAD_FINISHED) w->page_load(uri ? uri : "", PageLoad::Finished);
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                   gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->start_pending_ = false;
  if (uri == nullptr || !w->frame_filter_ || !stopped_by_frame_filter(uri)) return FALSE;
  // The top frame's navigation that the frame filter stopped: now the frame
  // is known. The window keeps its page and shows no error page.
  const auto& hook = w->settings_.hooks.on_navigation;
  if (hook) (void)hook(Navigation{uri, Navigation::Frame::Top, false});
  return TRUE;
}

void WebWindow::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  static_cast<WebWindow*>(self)->set_url(webkit_web_view_get_uri(view));
}

void WebWindow::page_load(const std::string& uri, PageLoad load) {
  if (settings_.hooks.on_page_load) settings_.hooks.on_page_load(*this, uri, load);
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->platform_.answer_command(*w, value, reply);
  return TRUE;
}

}  // namespace quillo::platform::gtk
