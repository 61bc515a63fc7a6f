#!/usr/bin/env python3
"""A stand-in for the daemon's command line, for tests only.

  server start --json   starts fake_kc_daemon.py detached at the session's socket, waits until
                        it accepts connections and prints {"pid": <daemon pid>}
  server status --json  asks the daemon at the socket for server.status and prints {"pid": ..};
                        exits 1 when nothing listens

The socket follows the daemon's rules: KC_SOCKET, else XDG_RUNTIME_DIR/korvo-core/S.sock, else
(XDG_STATE_HOME or HOME/.local/state)/korvo-core/S/S.sock, with S = KC_SESSION.

Behaviour for tests, from the environment:
  FAKE_KC_START   ok | fail | slow | no-pid | inherit   (fail: exit 1 with "boom" on stderr;
                  inherit: the daemon keeps this program's stdout and stderr open)
  FAKE_KC_STATUS  ok | slow | fail | no-pid   (no-pid: answers {} while the daemon runs)
  FAKE_KC_ENV_OUT a file that receives this program's environment as JSON
  FAKE_KC_DAEMON_ARGS extra arguments for the daemon (space separated)
"""

import json
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def socket_path():
    session = os.environ.get("KC_SESSION", "default")
    if os.environ.get("KC_SOCKET"):
        return os.environ["KC_SOCKET"]
    if os.environ.get("XDG_RUNTIME_DIR"):
        return os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvo-core", session + ".sock")
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.environ["HOME"], ".local", "state")
    return os.path.join(base, "korvo-core", session, session + ".sock")


def ask_status(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"hello","params":{"framed":true}}\n')
    f = s.makefile("rb")
    f.readline()
    body = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "server.status", "params": {}}).encode()
    s.sendall(struct.pack("<IBI", 0, 0, len(body)) + body)
    header = f.read(9)
    _, _, length = struct.unpack("<IBI", header)
    reply = json.loads(f.read(length))
    s.close()
    return reply["result"]


def main():
    if os.environ.get("FAKE_KC_ENV_OUT"):
        with open(os.environ["FAKE_KC_ENV_OUT"], "w") as f:
            json.dump(dict(os.environ), f)
    args = sys.argv[1:]
    path = socket_path()
    if args[:2] == ["server", "status"]:
        mode = os.environ.get("FAKE_KC_STATUS", "ok")
        if mode == "slow":
            time.sleep(60)
        if mode == "fail":
            sys.exit(1)
        if mode == "no-pid":
            print("{}")
            return
        try:
            status = ask_status(path)
        except OSError:
            sys.exit(1)
        print(json.dumps({"pid": status.get("pid")}))
        return
    if args[:2] == ["server", "start"]:
        mode = os.environ.get("FAKE_KC_START", "ok")
        if mode == "fail":
            sys.stderr.write("boom\n")
            sys.exit(1)
        if mode == "slow":
            time.sleep(60)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        extra = os.environ.get("FAKE_KC_DAEMON_ARGS", "").split()
        out = None if mode == "inherit" else subprocess.DEVNULL
        daemon = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_kc_daemon.py"), "--socket", path] + extra,
            stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        for _ in range(200):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.close()
                break
            except OSError:
                time.sleep(0.025)
        if mode == "no-pid":
            return
        print(json.dumps({"pid": daemon.pid}))
        return
    sys.stderr.write("usage: fake_korvo_core.py server start|status --json\n")
    sys.exit(2)


if __name__ == "__main__":
    main()
