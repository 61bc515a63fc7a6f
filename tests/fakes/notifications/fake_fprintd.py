#!/usr/bin/env python3
"""A fingerprint service (net.reactivated.Fprint) for tests.

Runs on the bus given by DBUS_SYSTEM_BUS_ADDRESS (a private bus). One device with the given
enrolled fingers, or none with --no-device. After VerifyStart it answers as --mode says:
"match" (verify-match), "no-match" (verify-no-match) or "silence" (nothing); with --hold-claim,
Claim is answered only when the test asks. The control interface org.taluvo.Test.Fprint on the
manager object sets the mode, returns the recorded device calls as JSON, names the claimer's
unique bus name and answers a held Claim. Prints "ready" once the name is owned.
"""

import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "net.reactivated.Fprint"
MANAGER_PATH = "/net/reactivated/Fprint/Manager"
DEVICE_PATH = "/net/reactivated/Fprint/Device/0"
MANAGER = "net.reactivated.Fprint.Manager"
DEVICE = "net.reactivated.Fprint.Device"
CONTROL = "org.taluvo.Test.Fprint"


class FprintError(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name="net.reactivated.Fprint.Error." + name)


class Device(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, DEVICE_PATH)
        self.state = state
        self.claimed_by = None

    def record(self, call, *args):
        self.state["calls"].append([call] + [str(a) for a in args])

    @dbus.service.method(DEVICE, in_signature="s", out_signature="as")
    def ListEnrolledFingers(self, user):
        self.record("ListEnrolledFingers", user)
        if not self.state["fingers"]:
            raise FprintError("NoEnrolledPrints", "No fingerprints enrolled")
        return self.state["fingers"]

    @dbus.service.method(DEVICE, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "fail"))
    def Claim(self, user, sender, reply, fail):
        self.record("Claim", user)
        if self.claimed_by is not None:
            fail(FprintError("AlreadyInUse", "Device was already claimed"))
            return
        self.claimed_by = user
        self.state["claimer"] = str(sender)
        if self.state["hold_claim"]:
            self.state["held"] = reply
        else:
            reply()

    @dbus.service.method(DEVICE, in_signature="", out_signature="")
    def Release(self):
        self.record("Release")
        if self.claimed_by is None:
            raise FprintError("ClaimDevice", "Device was not claimed before use")
        self.claimed_by = None

    @dbus.service.method(DEVICE, in_signature="s", out_signature="")
    def VerifyStart(self, finger):
        self.record("VerifyStart", finger)
        mode = self.state["mode"]
        if mode == "match":
            GLib.timeout_add(50, lambda: self.VerifyStatus("verify-match", True) and False)
        elif mode == "no-match":
            GLib.timeout_add(50, lambda: self.VerifyStatus("verify-no-match", True) and False)

    @dbus.service.method(DEVICE, in_signature="", out_signature="")
    def VerifyStop(self):
        self.record("VerifyStop")

    @dbus.service.signal(DEVICE, signature="sb")
    def VerifyStatus(self, result, done):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, MANAGER_PATH)
        self.state = state

    @dbus.service.method(MANAGER, in_signature="", out_signature="o")
    def GetDefaultDevice(self):
        if not self.state["device"]:
            raise FprintError("NoSuchDevice", "No devices available")
        return dbus.ObjectPath(DEVICE_PATH)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetMode(self, mode):
        self.state["mode"] = str(mode)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.state["calls"])

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Claimer(self):
        return self.state.get("claimer", "")

    @dbus.service.method(CONTROL, in_signature="", out_signature="b")
    def AnswerClaim(self):
        held = self.state.pop("held", None)
        if held is not None:
            held()
        return held is not None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="match", choices=["match", "no-match", "silence"])
    parser.add_argument("--fingers", default="right-index-finger")
    parser.add_argument("--no-device", action="store_true")
    parser.add_argument("--hold-claim", action="store_true",
                        help="answer Claim only when AnswerClaim is called")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    state = {"mode": args.mode, "fingers": [f for f in args.fingers.split(",") if f],
             "device": not args.no_device, "calls": [], "hold_claim": args.hold_claim}
    objects = [Manager(bus, state), Device(bus, state)]
    _name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del objects


if __name__ == "__main__":
    sys.exit(main())
