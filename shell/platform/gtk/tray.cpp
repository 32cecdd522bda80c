// The tray on this desktop: a StatusNotifierItem of our own on the session
// bus, with its menu exported as com.canonical.dbusmenu, registered with the
// StatusNotifierWatcher whenever one is on the bus. The tray host shows the
// icon, the tooltip and the menu; its Activate (a left click) and
// SecondaryActivate (a middle click) reach `on_icon` as a click released, a
// ContextMenu call pops the menu up at the pointer, and a choice in the
// exported menu reaches `on_menu`.
//
// While no watcher is on the bus (or there is no bus), a GTK status icon
// stands in for the item: its left click is the same click, its right click
// opens the same menu.
//
// Every callback runs on the main thread, where the tray is made: GDBus
// calls back in the main context of the thread that exported the objects.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {
namespace {

// The three paths and the watcher's name are fixed strings. create exports one object at kItemPath
// and one at kMenuPath, and the item's Menu property hands kMenuPath to the tray host so that it
// can find the menu.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// The order of the two interfaces matters: create takes interfaces[0] for the item's path and
// interfaces[1] for the menu's. The types matter too, since GDBus answers with what item_property,
// menu_property and menu_call build, and those values have to match the signatures given here.
// Every property is read-only, so no setter is registered.
constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// "CmdOrCtrl+Shift+Space" as a GDK key and modifiers.
std::optional<std::pair<guint, GdkModifierType>> accelerator_keys(const std::string& accelerator) {
  // There are three ways to get nothing: no accelerator, one that keybinder_accelerator turns
  // down, and one GTK can't parse, for which gtk_accelerator_parse leaves the key at 0. Callers
  // then show the item without a shortcut hint.
  if (accelerator.empty()) return std::nullopt;
  auto keys = keybinder_accelerator(accelerator);
  if (!keys) return std::nullopt;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(keys->c_str(), &key, &mods);
  if (key == 0) return std::nullopt;
  return std::make_pair(key, mods);
}

// A shortcut hint in the menu's own form: [["Control", "Shift", "space"]].
GVariant* shortcut_variant(guint key, GdkModifierType mods) {
  // The inner array is one key combination, its modifiers first in a fixed order and the key last;
  // the outer array holds just that one. Modifier bits other than these four are dropped. The
  // result is floating, so whoever puts it in a container hands over ownership.
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  if (mods & GDK_CONTROL_MASK) g_variant_builder_add(&keys, "s", "Control");
  if (mods & GDK_MOD1_MASK) g_variant_builder_add(&keys, "s", "Alt");
  if (mods & GDK_SHIFT_MASK) g_variant_builder_add(&keys, "s", "Shift");
  if (mods & GDK_SUPER_MASK) g_variant_builder_add(&keys, "s", "Super");
  const char* name = gdk_keyval_name(key);
  g_variant_builder_add(&keys, "s", name ? name : "");
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

// Takes over the error and frees it, so a caller must not use its pointer again afterwards. A null
// error is fine and gives the `otherwise` text.
std::string error_text(GError* e, const char* otherwise) {
  std::string text = e ? e->message : otherwise;
  if (e) g_error_free(e);
  return text;
}

// create sets everything up; from then on GDBus, the name watch and the GTK signals call the
// static functions at the end, which cast their `self` back to this object. The raw `this` they
// hold means the object must stay at one address, which the unique_ptr of make_tray ensures. Both
// menus are built from settings_.menu, and both end in choose; both icons end in click.
class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(std::string identifier) : identifier_(std::move(identifier)) {}
  ~StatusNotifierTray() override {
    // create can stop halfway, so each part is released only if it was made. The watch, the name
    // and the exported objects go before the connection they depend on.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (bus_) {
      for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
      g_object_unref(bus_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_) g_object_unref(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (menu_) g_object_unref(menu_);
    if (hints_) g_object_unref(hints_);
    if (pixbuf_) g_object_unref(pixbuf_);
  }

  Result<void> create(TraySettings settings) override {
    // build_menu is what sets menu_, so it marks a tray that has been created. A create that fails
    // after that point can't be repeated on the same object; a failed image decode can, because it
    // comes earlier.
    if (menu_) return Fail("the tray icon exists already");
    settings_ = std::move(settings);
    // The image is decoded and the icon file written before anything is exported, because the
    // pixmap and the icon name are served from pixbuf_ and icon_file_ as soon as a host asks.
    if (auto image = decode_image(); !image) return image;
    auto icon = write_icon();
    if (!icon) return Fail(icon.error());
    icon_file_ = icon->string();
    build_menu();

    GError* e = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kInterfaces, &e);
    if (info_ == nullptr) return Fail("can't describe the tray icon: " + error_text(e, "bad XML"));
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (bus_ == nullptr) {
      // No session bus: the stand-in icon is all there is.
      g_clear_error(&e);
      show_status_icon(true);
      return Ok();
    }
    // The null entry is the property setter, which isn't needed as the interfaces declare no
    // writable property.
    static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
    // Objects are exported before the name is requested and the watcher is looked for, so a host
    // that hears of the item finds something to read there.
    for (const char* path : {kItemPath, kMenuPath}) {
      // This compares pointers, not text. It works because the loop runs over the very constants
      // it compares with.
      GDBusInterfaceInfo* iface = info_->interfaces[path == kItemPath ? 0 : 1];
      guint id = g_dbus_connection_register_object(bus_, path, iface, &vtable, this, nullptr, &e);
      if (id == 0) return Fail("can't make the tray icon: " + error_text(e, "not exported"));
      // Each id is kept at once, so if the second export fails the destructor still withdraws the
      // first.
      objects_.push_back(id);
    }
    // The item's own name, which the watcher is told.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // With process 4321 the name is "org.kde.StatusNotifierItem-4321-1". It is stored in name_
    // because on_watcher_appeared sends it later, and again for each watcher that turns up.
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
    show_status_icon(true);
    // GLib reports the present state soon after this call: appeared if a watcher is already
    // running, vanished if there is none. Both cases are thus handled without a separate check
    // here.
    watch_ =
        g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
    return Ok();
  }

 private:
  // Decodes the image: a broken one fails the tray.
  Result<void> decode_image() {
    // The loader is made for PNG alone, so data in another image format fails here.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* e = nullptr;
    // The chain stops at the first failure, so `e` is set at most once. Closing is part of the
    // test, since a truncated image may only be noticed when the loader is told that no more data
    // follows.
    bool ok =
        loader &&
        gdk_pixbuf_loader_write(loader, settings_.icon_png.data(), settings_.icon_png.size(), &e) &&
        gdk_pixbuf_loader_close(loader, &e) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    std::string why = error_text(e, "not an image");
    // The loader owns the pixbuf, so a reference of our own has to be taken before the loader is
    // released.
    if (ok) pixbuf_ = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    if (loader) g_object_unref(loader);
    if (!ok) return Fail("the tray image does not decode: " + why);
    return Ok();
  }

  // Keeps the image as a file too, for tray hosts that show icons by name.
  Result<std::filesystem::path> write_icon() {
    // The folder lies in the user's runtime directory under the application identifier, and its
    // mode is set to 0700 even if it existed before, so only this user can read it.
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier_;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail("can't create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
    // The tray id is part of the file name: "main" gives "tray-main.png". Trays with different ids
    // therefore don't overwrite each other's image.
    std::filesystem::path file = dir / ("tray-" + settings_.id + ".png");
    GError* e = nullptr;
    // GLib writes a temporary file and renames it over the target, so a host reading the icon at
    // that moment gets the old image or the new one, not a part of it.
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(settings_.icon_png.data()),
                             static_cast<gssize>(settings_.icon_png.size()), &e))
      return Fail("can't keep the tray image: " + error_text(e, "write failed"));
    return file;
  }

  // The GTK menu of ContextMenu and of the stand-in icon. Shortcut hints go
  // through an accelerator group that no window holds, so they show but never
  // fire: the keys work through the global shortcut.
  void build_menu() {
    // A new widget comes with a floating reference. Sinking it makes the menu ours, to match the
    // unref in the destructor.
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    hints_ = gtk_accel_group_new();
    gtk_menu_set_accel_group(menu_, hints_);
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
        // The item carries its own copy of the id, freed with the widget, and on_gtk_item reads it
        // back from there. Separators get neither id nor handler.
        g_object_set_data_full(G_OBJECT(w), "quillo-item-id", g_strdup(m.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_gtk_item), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    // New widgets start hidden; without this the menu would pop up with no items in it.
    gtk_widget_show_all(GTK_WIDGET(menu_));
  }

  // A host or the status icon reports a click as one call, while `on_icon` takes button states, so
  // each click is sent as two events: Down, then Up.
  void click(TrayIconEvent::Button button) {
    if (!settings_.on_icon) return;
    for (auto state : {TrayIconEvent::State::Down, TrayIconEvent::State::Up})
      settings_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, button, state});
  }

  // Both menus end here: the GTK one through on_gtk_item, the exported one through menu_event.
  void choose(const std::string& id) {
    if (settings_.on_menu) settings_.on_menu(id);
  }

  // The icon is made on the first request to show it and afterwards only shown or hidden, so its
  // signals are connected once. Hiding an icon that was never made does nothing.
  void show_status_icon(bool visible) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ == nullptr) {
      if (!visible) return;
      status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
      gtk_status_icon_set_title(status_icon_, settings_.tooltip.c_str());
      gtk_status_icon_set_tooltip_text(status_icon_, settings_.tooltip.c_str());
      g_signal_connect(status_icon_, "activate", G_CALLBACK(on_status_activate), this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_status_popup), this);
    }
    gtk_status_icon_set_visible(status_icon_, visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // ---- the menu as com.canonical.dbusmenu: item 0 holds items 1..n ----

  // The properties of item `id` (0 is the root), only those in `names` when
  // it is not empty; nullptr for an unknown item.
  bool known(int id) const {
    // With three menu items the ids 0 to 3 are known: 0 is the root, and 1 to 3 are
    // settings_.menu[0] to settings_.menu[2].
    return id >= 0 && static_cast<std::size_t>(id) <= settings_.menu.size();
  }
  GVariant* item_properties(int id, const char* const* names) {
    if (!known(id)) return nullptr;
    auto wanted = [names](const char* name) {
      // No list and an empty list both mean all properties, as the menu protocol has it.
      if (names == nullptr || names[0] == nullptr) return true;
      for (auto* n = names; *n; ++n)
        if (g_strcmp0(*n, name) == 0) return true;
      return false;
    };
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The value is built before it is known to be wanted, so an unwanted one must be freed here.
    // It is still floating, and sinking it first gives us the one reference that the unref then
    // drops.
    auto add = [&](const char* name, GVariant* value) {
      if (wanted(name))
        g_variant_builder_add(&b, "{sv}", name, value);
      else
        g_variant_unref(g_variant_ref_sink(value));
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    const MenuItem& m = settings_.menu[static_cast<std::size_t>(id - 1)];
    if (m.separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      // Only what applies is sent: a separator has no label or enabled state, and an item whose
      // accelerator gives no keys has no shortcut entry.
      add("label", g_variant_new_string(m.text.c_str()));
      add("enabled", g_variant_new_boolean(m.enabled));
      if (auto keys = accelerator_keys(m.accelerator))
        add("shortcut", shortcut_variant(keys->first, keys->second));
    }
    add("visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) node of GetLayout. Depth 0 gives the item alone, 1 its
  // direct children too, and a negative depth everything below it. Only the root has children, so
  // the recursion ends after one level. The id must be known: item_properties returns null
  // otherwise, and the caller checks this first.
  GVariant* layout(int id, int depth, const char* const* names) {
    GVariant* props = item_properties(id, names);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= settings_.menu.size(); ++i)
        g_variant_builder_add(&children, "v",
                              layout(static_cast<int>(i), depth < 0 ? -1 : depth - 1, names));
    }
    return g_variant_new("(i@a{sv}av)", id, props, &children);
  }

  // An empty array has no element to take its type from, so the type is given explicitly. Each
  // call makes a new floating value, which the reply using it takes over.
  static GVariant* no_ids() { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); }

  // Answers each method of the exported menu. Every branch must answer `call` exactly once, the
  // failing ones with an error, since the invocation is given up with the reply and the caller
  // waits for it until then.
  void menu_call(const gchar* method, GVariant* params, GDBusMethodInvocation* call) {
    if (g_strcmp0(method, "GetLayout") == 0) {
      gint32 parent = 0, depth = 0;
      const gchar** names = nullptr;
      // "^a&s" allocates only the array; the strings still belong to `params`. Hence g_free and
      // not g_strfreev, and no use of the names after the reply.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      if (!known(parent)) {
        g_free(names);
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no such item");
        return;
      }
      GVariant* l = layout(parent, depth, names);
      g_free(names);
      // The revision is a constant 1, because the menu is fixed once create has stored it. A menu
      // that could change would need a growing number and the LayoutUpdated signal.
      g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", 1u, l));
    } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
      GVariantIter* ids = nullptr;
      const gchar** names = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      // Unknown ids are left out without an error: with three menu items, a request for 0 and 9
      // gets one entry back, that of the root.
      while (g_variant_iter_next(ids, "i", &id))
        if (GVariant* p = item_properties(id, names))
          g_variant_builder_add(&out, "(i@a{sv})", id, p);
      g_variant_iter_free(ids);
      g_free(names);
      g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &out));
    } else if (g_strcmp0(method, "GetProperty") == 0) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Asking for a list of one name reuses item_properties. An unknown item and a property the
      // item lacks both leave `value` null and get the same error.
      const char* names[] = {name, nullptr};
      GVariant* props = item_properties(id, names);
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // The lookup returned a reference of its own, so the dictionary can go now. It is still
      // floating, hence the sink before the unref.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (g_strcmp0(method, "Event") == 0) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // The text is copied because `event` points into the parameters, which may be gone once the
      // reply has given up the invocation. Replying first means the caller doesn't wait for the
      // handler.
      std::string kind = event ? event : "";
      g_dbus_method_invocation_return_value(call, nullptr);
      menu_event(id, kind);
    } else if (g_strcmp0(method, "EventGroup") == 0) {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // All events are copied out before the reply, for the same reason as in Event, and then
      // handled in the order they came. Events with unknown ids are ignored by menu_event and not
      // listed in idErrors, which is always empty.
      std::vector<std::pair<int, std::string>> todo;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr))
        todo.emplace_back(id, event ? event : "");
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", no_ids()));
      for (auto& [i, kind] : todo) menu_event(i, kind);
    } else if (g_strcmp0(method, "AboutToShow") == 0) {
      // The exported menu is always up to date, so no host needs to fetch it again before showing
      // it.
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", no_ids(), no_ids()));
    } else {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no such method");
    }
  }

  void menu_event(int id, const std::string& kind) {
    // Only a click on an item counts. Other events, such as the menu opening or closing, are
    // dropped, and so are the root and ids past the end: with three items, 1 to 3 pass.
    if (kind != "clicked" || id < 1 || static_cast<std::size_t>(id) > settings_.menu.size()) return;
    const MenuItem& m = settings_.menu[static_cast<std::size_t>(id - 1)];
    // The state is checked again here because the id comes from another process, which could send
    // a click for a disabled item or a separator.
    if (!m.separator && m.enabled) choose(m.id);
  }

  void item_call(const gchar* method, GDBusMethodInvocation* call) {
    // Answered first, so the host isn't kept waiting while a handler runs or the menu opens.
    // Scroll gets this empty answer and nothing more.
    g_dbus_method_invocation_return_value(call, nullptr);
    if (g_strcmp0(method, "Activate") == 0) {
      click(TrayIconEvent::Button::Left);
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
      click(TrayIconEvent::Button::Middle);
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      // The coordinates sent with the call aren't used; GTK places the menu at the pointer.
      gtk_menu_popup_at_pointer(menu_, nullptr);
    }
  }

  // Each value must have the type declared in kInterfaces. IconPixmap has to be tested before the
  // "Pixmap" suffix, which would otherwise answer it with an empty list; the suffix is meant for
  // the overlay and attention pixmaps.
  GVariant* item_property(const gchar* name) {
    auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
    auto no_pixmap = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
    if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(name, "Id") == 0) return text(settings_.id);
    if (g_strcmp0(name, "Title") == 0) return text(settings_.tooltip);
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
    if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
    // The name is the path of the file from write_icon, for hosts that load an icon by path;
    // others can use IconPixmap.
    if (g_strcmp0(name, "IconName") == 0) return text(icon_file_);
    if (g_strcmp0(name, "IconPixmap") == 0) return pixmap();
    if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_string("");
    if (g_strcmp0(name, "ToolTip") == 0)
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), settings_.tooltip.c_str(), "");
    // False tells the host that a left click is an action of its own, to be sent as Activate, and
    // not a request for the menu.
    if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
    if (g_str_has_suffix(name, "Pixmap")) return no_pixmap();
    return g_variant_new_string("");  // the other icon names and the movie: none
  }

  GVariant* menu_property(const gchar* name) {
    if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(name, "TextDirection") == 0)
      return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl"
                                                                                         : "ltr");
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // The image as the item's pixmap: 32-bit ARGB in network byte order.
  GVariant* pixmap() {
    int w = gdk_pixbuf_get_width(pixbuf_), h = gdk_pixbuf_get_height(pixbuf_);
    int stride = gdk_pixbuf_get_rowstride(pixbuf_), channels = gdk_pixbuf_get_n_channels(pixbuf_);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf_);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf_);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows may be padded, so the row step is the stride and not w * channels. In an RGB image
        // 3 pixels wide with a stride of 12, the pixel at x 1, y 2 starts at byte 2 * 12 + 1 * 3 =
        // 27.
        const guchar* p = px + y * stride + x * channels;
        // Alpha moves from last to first: the RGBA pixel 10, 20, 30, 128 becomes 128, 10, 20, 30.
        // An image without alpha gets 255, fully opaque.
        argb.push_back(alpha ? p[3] : 255);
        argb.insert(argb.end(), {p[0], p[1], p[2]});
      }
    }
    // GLib copies the bytes into the variant, so the vector may end with this method.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&b, "(ii@ay)", w, h, bytes);
    return g_variant_builder_end(&b);
  }

  // ---- callbacks ----

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                        gpointer self) {
    auto* t = static_cast<StatusNotifierTray*>(self);
    // Both objects share one vtable, so the interface name decides which of them was called.
    if (g_strcmp0(iface, "com.canonical.dbusmenu") == 0)
      t->menu_call(method, params, call);
    else
      t->item_call(method, call);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                   const gchar* name, GError**, gpointer self) {
    auto* t = static_cast<StatusNotifierTray*>(self);
    if (g_strcmp0(iface, "com.canonical.dbusmenu") == 0) return t->menu_property(name);
    return t->item_property(name);
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                  gpointer self) {
    auto* t = static_cast<StatusNotifierTray*>(self);
    // The call goes to the owner's unique name, so it reaches the watcher that was just seen. It
    // doesn't block: the outcome comes to on_registered, at the latest as an error after 5000 ms.
    // A watcher that restarts gets the item registered again this way.
    g_dbus_connection_call(bus, owner, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", t->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* res, gpointer self) {
    GError* e = nullptr;
    // Any failure, be it a refusal, a timeout or a lost connection, gives a null answer. After the
    // unref the pointer is only compared with null, not followed.
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &e);
    if (answer) g_variant_unref(answer);
    // A watcher that refused the item leaves the stand-in icon up.
    static_cast<StatusNotifierTray*>(self)->show_status_icon(answer == nullptr);
    g_clear_error(&e);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StatusNotifierTray*>(self)->show_status_icon(true);
  }

  static void on_gtk_item(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillo-item-id"));
    if (id) static_cast<StatusNotifierTray*>(self)->choose(id);
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  static void on_status_activate(GtkStatusIcon*, gpointer self) {
    static_cast<StatusNotifierTray*>(self)->click(TrayIconEvent::Button::Left);
  }
  static void on_status_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    gtk_menu_popup_at_pointer(static_cast<StatusNotifierTray*>(self)->menu_, nullptr);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  std::string identifier_;
  // Set once in create and not changed later. The exported menu's ids are positions in its menu
  // list, so changing that list would give the ids a host already holds another meaning.
  TraySettings settings_;
  std::string icon_file_;
  GdkPixbuf* pixbuf_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GtkAccelGroup* hints_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Ids of the exported objects, needed to withdraw them; they are valid only on bus_.
  std::vector<guint> objects_;
  std::string name_;
  // For the name and the watch, 0 means there is none, which is how the destructor knows what to
  // undo.
  guint owner_ = 0;
  guint watch_ = 0;
  GtkStatusIcon* status_icon_ = nullptr;
};

}  // namespace

// The tray shows and exports nothing until its create is called.
std::unique_ptr<Tray> make_tray(const std::string& identifier) {
  return std::make_unique<StatusNotifierTray>(identifier);
}

}  // namespace quillo::platform::gtk
