#!/usr/bin/python3
"""A stand-in desktop panel on the session bus for the window's tests.

  status_notifier_host.py serve ITEMS_FILE
      owns org.kde.StatusNotifierWatcher with a host registered (as a panel
      would) and appends "<bus name> <object path>" to ITEMS_FILE for every
      item that registers.
  status_notifier_host.py click ITEMS_FILE LABEL
      clicks the menu entry LABEL of the last registered item through its
      com.canonical.dbusmenu interface, as a panel does when the user picks it.
"""
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def serve(items_file):
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may name itself by its object path on the caller's
            # connection, or by a bus name (then at the usual path).
            if service.startswith("/"):
                entry = (sender, service)
            else:
                entry = (service, "/StatusNotifierItem")
            items.append("%s%s" % entry)
            with open(items_file, "a") as f:
                f.write("%s %s\n" % entry)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", ("%s%s" % entry,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        with open(items_file, "a"):
            pass  # the file's existence says the watcher is up

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
    GLib.MainLoop().run()


def find_item(entries, label):
    props, children = entries[1], entries[2]
    if props.get("label", "").replace("_", "") == label:
        return entries[0]
    for child in children:
        found = find_item(child, label)
        if found is not None:
            return found
    return None


def click(items_file, label):
    with open(items_file) as f:
        lines = [l.split() for l in f if l.strip()]
    if not lines:
        sys.exit("no item registered")
    bus_name, path = lines[-1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu_path = bus.call_sync(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    layout = bus.call_sync(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                           None).unpack()[1]
    item = find_item(layout, label)
    if item is None:
        sys.exit("no menu entry %r" % label)
    try:
        bus.call_sync(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
    except GLib.Error as e:
        # An entry that ends the program ("Esci") may end it before its
        # answer leaves; the caller checks what the click did.
        if "NoReply" not in str(e):
            raise
        print("clicked %s (%d), the program ended before answering" % (label, item))
        return
    print("clicked %s (%d)" % (label, item))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "click":
        click(sys.argv[2], sys.argv[3])
