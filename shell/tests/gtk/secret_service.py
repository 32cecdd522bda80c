#!/usr/bin/python3
"""A Secret Service of the tests' own on the session bus, with one collection.

    secret_service.py [--locked] [--hidden] [--item SECRET] [--prompt dismiss|accept]

--locked: the collection starts locked; --hidden: while it is locked, a search
finds none of its items (as some keychains do); --item: it holds one item of
the shell's service and account "cache-key" with that secret; --prompt: what
the unlock prompt does (dismissed by default).

Prints "serving" once it owns the name, then one line per call that matters
("Unlock", "Prompt", "GetSecret", "CreateItem <secret>"), and runs until its
standard input closes. Only the "plain" session algorithm is offered.
"""
import argparse
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
SESSION = ROOT + "/session/1"
PROMPT = ROOT + "/prompt/1"
XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret">
      <arg type="o" direction="in"/><arg type="(oayays)" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>
"""

parser = argparse.ArgumentParser()
parser.add_argument("--locked", action="store_true")
parser.add_argument("--hidden", action="store_true")
parser.add_argument("--item")
parser.add_argument("--prompt", default="dismiss", choices=["dismiss", "accept"])
opts = parser.parse_args()

loop = GLib.MainLoop()
node = Gio.DBusNodeInfo.new_for_xml(XML)
ifaces = {i.name: i for i in node.interfaces}
state = {"locked": opts.locked, "items": {}}  # path -> (attributes, secret)
registered = []


def out(line):
    print(line, flush=True)


def item_path(n):
    return COLLECTION + "/" + str(n)


def matches(attrs, wanted):
    return all(attrs.get(k) == v for k, v in wanted.items())


def found(wanted):
    return [p for p, (attrs, _) in sorted(state["items"].items()) if matches(attrs, wanted)]


def secret_struct(secret):
    return (SESSION, b"", secret.encode(), "text/plain")


def on_call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    if method == "OpenSession":
        if args[0] != "plain":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported",
                                         "only plain sessions")
            return
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION)))
    elif method == "SearchItems" and iface.endswith("Service"):
        paths = found(args[0])
        if state["locked"]:
            invocation.return_value(GLib.Variant("(aoao)", ([], [] if opts.hidden else paths)))
        else:
            invocation.return_value(GLib.Variant("(aoao)", (paths, [])))
    elif method == "SearchItems":
        paths = [] if state["locked"] and opts.hidden else found(args[0])
        invocation.return_value(GLib.Variant("(ao)", (paths,)))
    elif method == "Unlock":
        out("Unlock")
        if not state["locked"]:
            invocation.return_value(GLib.Variant("(aoo)", (args[0], "/")))
            return
        pending["objects"] = args[0]
        invocation.return_value(GLib.Variant("(aoo)", ([], PROMPT)))
    elif method == "Lock":
        state["locked"] = True
        invocation.return_value(GLib.Variant("(aoo)", (args[0], "/")))
    elif method == "Prompt":
        out("Prompt")
        invocation.return_value(None)
        if opts.prompt == "accept":
            state["locked"] = False
            changed(conn)
            result = GLib.Variant("ao", pending.get("objects", []))
            conn.emit_signal(None, PROMPT, "org.freedesktop.Secret.Prompt", "Completed",
                             GLib.Variant("(bv)", (False, result)))
        else:
            conn.emit_signal(None, PROMPT, "org.freedesktop.Secret.Prompt", "Completed",
                             GLib.Variant("(bv)", (True, GLib.Variant("ao", []))))
    elif method == "Dismiss":
        invocation.return_value(None)
    elif method == "GetSecrets":
        out("GetSecret")
        if state["locked"]:
            invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "locked")
            return
        secrets = {p: secret_struct(state["items"][p][1]) for p in args[0] if p in state["items"]}
        invocation.return_value(GLib.Variant("(a{o(oayays)})", (secrets,)))
    elif method == "GetSecret":
        out("GetSecret")
        if state["locked"]:
            invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "locked")
            return
        invocation.return_value(GLib.Variant("((oayays))", (secret_struct(state["items"][path][1]),)))
    elif method == "ReadAlias":
        invocation.return_value(GLib.Variant("(o)", (COLLECTION if args[0] == "default" else "/",)))
    elif method == "CreateItem":
        props, secret, _ = args
        value = bytes(secret[2]).decode()
        out("CreateItem " + value)
        if state["locked"]:
            invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "locked")
            return
        attrs = props.get("org.freedesktop.Secret.Item.Attributes", {})
        existing = found(attrs)
        target = existing[0] if existing else item_path(len(state["items"]) + 1)
        state["items"][target] = (attrs, value)
        if not existing:
            register_item(conn, target)
        invocation.return_value(GLib.Variant("(oo)", (target, "/")))
    else:
        invocation.return_value(None)


pending = {}


def get_property(conn, sender, path, iface, prop):
    if iface.endswith("Service"):
        return GLib.Variant("ao", [COLLECTION])
    if iface.endswith("Collection"):
        return {
            "Items": GLib.Variant("ao", sorted(state["items"])),
            "Label": GLib.Variant("s", "Login"),
            "Locked": GLib.Variant("b", state["locked"]),
            "Created": GLib.Variant("t", 0),
            "Modified": GLib.Variant("t", 0),
        }[prop]
    attrs, _ = state["items"][path]
    return {
        "Locked": GLib.Variant("b", state["locked"]),
        "Attributes": GLib.Variant("a{ss}", attrs),
        "Label": GLib.Variant("s", "item"),
        "Created": GLib.Variant("t", 0),
        "Modified": GLib.Variant("t", 0),
    }[prop]


def changed(conn):
    for path, iface in [(COLLECTION, "org.freedesktop.Secret.Collection")] + [
            (p, "org.freedesktop.Secret.Item") for p in state["items"]]:
        conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         GLib.Variant("(sa{sv}as)",
                                      (iface, {"Locked": GLib.Variant("b", state["locked"])}, [])))


def register(conn, path, iface):
    registered.append(conn.register_object(path, ifaces[iface], on_call, get_property, None))


def register_item(conn, path):
    register(conn, path, "org.freedesktop.Secret.Item")


def on_bus(conn, name):
    register(conn, ROOT, "org.freedesktop.Secret.Service")
    register(conn, COLLECTION, "org.freedesktop.Secret.Collection")
    # libsecret stores into the default collection through its alias path.
    register(conn, ROOT + "/aliases/default", "org.freedesktop.Secret.Collection")
    register(conn, SESSION, "org.freedesktop.Secret.Session")
    register(conn, PROMPT, "org.freedesktop.Secret.Prompt")
    if opts.item is not None:
        path = item_path(1)
        state["items"][path] = ({"service": "io.quillo.desktop", "account": "cache-key"},
                                opts.item)
        register_item(conn, path)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda c, n: out("serving"), lambda c, n: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *a: loop.quit() or False)
loop.run()
