// The smaller facilities of the GTK platform: opener (GIO), notifications
// (libnotify), global shortcuts (keybinder), and the ones still to come.
// The tray is in tray.cpp, the single-instance check in single_instance.cpp.
#include <keybinder.h>
#include <libnotify/notify.h>

#include <cctype>

#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {
namespace {

// Backs the opener, notification and global shortcut interfaces with GIO, libnotify and keybinder,
// and turns their failures into Result errors. The classes stay private here; the make_ functions
// hand them out as owned interface pointers. A shortcut is translated by keybinder_accelerator,
// bound with a Binding as callback data, and comes back through on_key to the handler given at
// construction. from_gerror takes ownership of its GError and copies the message before freeing
// it, so a caller must not use the error afterwards.
Error from_gerror(GError* e, std::string_view fallback) {
  std::string text = e ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return Error(text);
}

class GioOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    GError* e = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e))
      return Fail(from_gerror(e, "no handler"));
    return Ok();
  }
  Result<void> open_path(const std::filesystem::path& path) override {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    g_object_unref(f);
    auto r = open_url(uri);
    g_free(uri);
    return r;
  }
};

class LibnotifyNotifications final : public Notifications {
 public:
  // notify_init and notify_uninit act on the whole process, so keep one instance at a time:
  // destroying one ends libnotify for both.
  explicit LibnotifyNotifications(const std::string& app_name) { notify_init(app_name.c_str()); }
  ~LibnotifyNotifications() override { notify_uninit(); }
  Result<void> show(const std::string& title, const std::string& body) override {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* e = nullptr;
    gboolean ok = notify_notification_show(n, &e);
    g_object_unref(n);
    if (!ok) return Fail(from_gerror(e, "notification refused"));
    return Ok();
  }
};

class KeybinderShortcuts final : public GlobalShortcuts {
 public:
  explicit KeybinderShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {}
  ~KeybinderShortcuts() override {
    // Must happen before bound_ is destroyed: keybinder holds raw pointers to the bindings and
    // would pass freed ones to on_key.
    for (auto& b : bound_) keybinder_unbind(b->keys.c_str(), on_key);
  }
  Result<void> register_shortcut(const std::string& accelerator) override {
    auto keys = keybinder_accelerator(accelerator);
    if (!keys) return Fail("can't read the shortcut " + accelerator);
    if (!initialised_) {
      keybinder_init();
      initialised_ = true;
    }
    // Allocated on its own so the address given to keybinder stays the same when bound_ grows. If
    // the bind fails, the record is freed on return and never enters bound_.
    auto b = std::make_unique<Binding>(Binding{this, accelerator, *keys});
    if (!keybinder_bind(keys->c_str(), on_key, b.get()))
      return Fail("another program holds " + accelerator);
    bound_.push_back(std::move(b));
    return Ok();
  }

 private:
  struct Binding {
    KeybinderShortcuts* self;
    std::string accelerator;
    std::string keys;
  };
  // keybinder reports presses only.
  static void on_key(const char*, void* data) {
    auto* b = static_cast<Binding*>(data);
    if (b->self->handler_) b->self->handler_(b->accelerator, ShortcutState::Pressed);
  }
  ShortcutHandler handler_;
  bool initialised_ = false;
  std::vector<std::unique_ptr<Binding>> bound_;
};

}  // namespace

std::optional<std::string> keybinder_accelerator(std::string_view accelerator) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  // Each pass takes one part up to the next '+'; all but the last must be modifiers. "Ctrl+Alt+F5"
  // adds two modifiers, then the key F5. The <= allows a pass at the very end, so "" and "Ctrl+"
  // yield an empty last part and are refused below.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    std::string part(
        accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
    std::string lower;
    for (char c : part) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool last = plus == std::string_view::npos;
    if (!last) {
      if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
          lower == "control")
        out += "<Ctrl>";
      else if (lower == "shift")
        out += "<Shift>";
      else if (lower == "alt" || lower == "option")
        out += "<Alt>";
      else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command")
        out += "<Super>";
      else
        return std::nullopt;
      start = plus + 1;
      continue;
    }
    if (lower.empty()) return std::nullopt;
    // GDK key names are case sensitive, hence the exact spellings. A lone "f" is taken by the
    // single-character branch, so the function-key test can read lower[1].
    if (lower == "space")
      key = "space";
    else if (lower == "enter" || lower == "return")
      key = "Return";
    else if (lower == "tab")
      key = "Tab";
    else if (lower == "escape" || lower == "esc")
      key = "Escape";
    else if (lower.size() == 1 && std::isalnum(static_cast<unsigned char>(lower[0])))
      key = lower;
    else if (lower[0] == 'f' && lower.size() <= 3 &&
             std::isdigit(static_cast<unsigned char>(lower[1])))
      key = "F" + lower.substr(1);
    else
      return std::nullopt;
    break;
  }
  return out + key;
}

std::unique_ptr<Opener> make_opener() { return std::make_unique<GioOpener>(); }
std::unique_ptr<Notifications> make_notifications(const std::string& app_name) {
  return std::make_unique<LibnotifyNotifications>(app_name);
}
std::unique_ptr<GlobalShortcuts> make_shortcuts(GtkPlatform&, ShortcutHandler handler) {
  return std::make_unique<KeybinderShortcuts>(std::move(handler));
}

}  // namespace quillo::platform::gtk
