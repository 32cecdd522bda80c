#!/usr/bin/python3
"""A StatusNotifierWatcher of the tests' own on the session bus.

Prints "watching" once it owns the watcher's name. When a tray item registers,
it reads the item's exported menu (com.canonical.dbusmenu GetLayout) and prints
one JSON line {"title": ..., "tooltip": <the ToolTip's title>, "items": [{"id",
"type", "label", "shortcut"}]}. Then it clicks, through the exported menu, every
item whose label is given as an argument, prints "clicked <label>" for each, and
keeps running until its standard input closes; a line "click <label>" on
standard input clicks one more, a line "activate" calls the item's Activate as a
tray host does on a left click and prints "activated".
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

loop = GLib.MainLoop()
clicks = sys.argv[1:]
items = []
done = set()
menus = []  # (proxy, entries) of every menu read
item_proxies = []  # the items' own interface, for Activate


def out(line):
    print(line, flush=True)


def read_menu(bus, sender, path):
    props = Gio.DBusProxy.new_sync(bus, 0, None, sender, path, "org.freedesktop.DBus.Properties", None)
    title = props.call_sync("Get", GLib.Variant("(ss)", (ITEM, "Title")), 0, 5000, None).unpack()[0]
    tooltip = props.call_sync("Get", GLib.Variant("(ss)", (ITEM, "ToolTip")), 0, 5000, None).unpack()[0]
    item_proxies.append(Gio.DBusProxy.new_sync(bus, 0, None, sender, path, ITEM, None))
    menu_path = props.call_sync("Get", GLib.Variant("(ss)", (ITEM, "Menu")), 0, 5000, None).unpack()[0]
    menu = Gio.DBusProxy.new_sync(bus, 0, None, sender, menu_path, MENU, None)

    def layout():
        _, (_, _, children) = menu.call_sync(
            "GetLayout", GLib.Variant("(iias)", (0, -1, [])), 0, 5000, None).unpack()
        return [{"id": c[0], "type": c[1].get("type", "standard"), "label": c[1].get("label", ""),
                 "shortcut": c[1].get("shortcut", [])} for c in children]

    def report():
        entries = layout()
        if len(entries) < 6:
            return False  # the exporter fills the layout in; LayoutUpdated brings us back
        key = (sender, path)
        if key in done:
            return True
        done.add(key)
        menus.append((menu, entries))
        out(json.dumps({"title": title, "tooltip": tooltip[2], "items": entries}, ensure_ascii=False))
        for label in clicks:
            click(label)
        return True

    def on_signal(_proxy, _sender, signal, _params):
        if signal in ("LayoutUpdated", "ItemsPropertiesUpdated"):
            report()

    menu.connect("g-signal", on_signal)
    report()


def click(label):
    for menu, entries in menus:
        for e in entries:
            if e["label"] == label:
                menu.call_sync("Event", GLib.Variant("(isvu)", (e["id"], "clicked", GLib.Variant("i", 0), 0)),
                               0, 5000, None)
                out("clicked " + label)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        bus_name = sender if service.startswith("/") else service
        items.append(bus_name + item_path)
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (bus_name + item_path,)))
        GLib.idle_add(lambda: read_menu(conn, bus_name, item_path) and False)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    out("watching")


def on_lost(conn, name):
    out("lost " + name)
    loop.quit()


def on_stdin(channel, condition):
    status, line, _, _ = channel.read_line()
    if status != GLib.IOStatus.NORMAL:
        loop.quit()
        return False
    if line.startswith("click "):
        click(line[len("click "):].rstrip("\n"))
    elif line.strip() == "activate":
        for item in item_proxies:
            item.call_sync("Activate", GLib.Variant("(ii)", (0, 0)), 0, 5000, None)
        out("activated")
    return True


Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, 0, on_bus, on_name, on_lost)
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.timeout_add_seconds(120, loop.quit)
loop.run()
