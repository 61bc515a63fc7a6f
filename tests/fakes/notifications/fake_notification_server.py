#!/usr/bin/env python3
"""A desktop notification server (org.freedesktop.Notifications) for tests.

Runs on the session bus given by DBUS_SESSION_BUS_ADDRESS, records every Notify and
CloseNotification call, and lets the test play the user through a control interface
(org.taluvo.Test.Notifications on the same object): InvokeAction emits ActionInvoked, Close
emits NotificationClosed with a reason, Calls returns the recorded calls as JSON,
SetCapabilities changes what GetCapabilities answers. Prints "ready" once the name is owned.
"""

import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
CONTROL = "org.taluvo.Test.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, caps):
        super().__init__(bus, PATH)
        self.caps = caps
        self.calls = []
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifications", "taluvo-tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        nid = int(replaces_id) if replaces_id else self.next_id
        if not replaces_id:
            self.next_id += 1
        self.calls.append({
            "call": "Notify",
            "id": nid,
            "app_name": str(app_name),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "urgency": int(hints["urgency"]) if "urgency" in hints else None,
            "expire_timeout": int(timeout),
        })
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.calls.append({"call": "CloseNotification", "id": int(nid)})
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def InvokeAction(self, nid, key):
        self.ActionInvoked(dbus.UInt32(nid), key)

    @dbus.service.method(CONTROL, in_signature="uu", out_signature="")
    def Close(self, nid, reason):
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(reason))

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(CONTROL, in_signature="as", out_signature="")
    def SetCapabilities(self, caps):
        self.caps = [str(c) for c in caps]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--caps", default="actions,body",
                        help="comma-separated capabilities, e.g. actions,body,body-markup")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, [c for c in args.caps.split(",") if c])
    _name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del server


if __name__ == "__main__":
    sys.exit(main())
