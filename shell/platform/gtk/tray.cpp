// The tray on this desktop: an Ayatana AppIndicator, which registers as a
// StatusNotifierItem when a watcher is on the session bus and exports its
// menu over D-Bus (com.canonical.dbusmenu); without a watcher it falls back to
// a small icon window of its own.
//
// The indicator shows its image by file name, so the decoded image is written
// once to a private folder of the user's runtime directory. The tray host
// opens the menu on a click; the indicator reports no mouse events of the
// icon itself, so `on_icon` is never called here.
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {
namespace {

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::string identifier) : identifier_(std::move(identifier)) {}
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (hints_) g_object_unref(hints_);
  }

  Result<void> create(TraySettings settings) override {
    if (indicator_) return Fail("the tray icon exists already");
    settings_ = std::move(settings);
    auto icon = write_icon();
    if (!icon) return Fail(icon.error());

    GtkWidget* menu = gtk_menu_new();
    // Shortcut hints go through an accelerator group that no window holds, so
    // they show (and are exported) but never fire: the keys work through the
    // global shortcut.
    hints_ = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), hints_);
    for (const MenuItem& m : settings_.menu) {
      GtkWidget* w;
      if (m.separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(m.text.c_str());
        gtk_widget_set_sensitive(w, m.enabled);
        if (auto keys = accelerator_keys(m.accelerator))
          gtk_widget_add_accelerator(w, "activate", hints_, keys->first, keys->second,
                                     GTK_ACCEL_VISIBLE);
        g_object_set_data_full(G_OBJECT(w), "quillo-item-id", g_strdup(m.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);

    indicator_ = app_indicator_new_with_path(settings_.id.c_str(), icon->stem().c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon->parent_path().c_str());
    if (indicator_ == nullptr) return Fail("can't make the tray icon");
    app_indicator_set_title(indicator_, settings_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok();
  }

 private:
  // Decodes the image (a broken one fails the tray) and keeps its file.
  Result<std::filesystem::path> write_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* e = nullptr;
    bool ok =
        loader &&
        gdk_pixbuf_loader_write(loader, settings_.icon_png.data(), settings_.icon_png.size(), &e) &&
        gdk_pixbuf_loader_close(loader, &e) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    std::string why = e ? e->message : "not an image";
    if (e) g_error_free(e);
    if (loader) g_object_unref(loader);
    if (!ok) return Fail("the tray image does not decode: " + why);

    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier_;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail("can't create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
    std::filesystem::path file = dir / ("tray-" + settings_.id + ".png");
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(settings_.icon_png.data()),
                             static_cast<gssize>(settings_.icon_png.size()), &e)) {
      std::string text = e ? e->message : "write failed";
      if (e) g_error_free(e);
      return Fail("can't keep the tray image: " + text);
    }
    return file;
  }

  // "CmdOrCtrl+Shift+Space" as a GDK key and modifiers.
  static std::optional<std::pair<guint, GdkModifierType>> accelerator_keys(
      const std::string& accelerator) {
    if (accelerator.empty()) return std::nullopt;
    auto keys = keybinder_accelerator(accelerator);
    if (!keys) return std::nullopt;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(keys->c_str(), &key, &mods);
    if (key == 0) return std::nullopt;
    return std::make_pair(key, mods);
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<IndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillo-item-id"));
    if (id && t->settings_.on_menu) t->settings_.on_menu(id);
  }

  std::string identifier_;
  TraySettings settings_;
  AppIndicator* indicator_ = nullptr;
  GtkAccelGroup* hints_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_tray(const std::string& identifier) {
  return std::make_unique<IndicatorTray>(identifier);
}

}  // namespace quillo::platform::gtk
