#!/bin/sh
# Runs inside xvfb-run and dbus-run-session: taluvo-os with its tray item beside the fake
# terminal daemon, whose claude agent "a1" is working. Quit is clicked twice: while the agent
# works (the question must come up, and Escape answers Cancel), then after the agent ended.
# Arguments: taluvo-os, the fake daemon, a work folder. Leaves there: asked (the question's
# window while the app still ran), kept (the management port still answering after Cancel),
# state.txt (the agent's state stream), app.out and rc (the app's exit code).
set -u
app=$1
daemon=$2
work=$3
data="$work/ws/.taluvo"
mkdir -p "$work/home" "$data"
sock="$data/kc.sock"
python3 "$daemon" --socket "$sock" --states live --agent-terminal --agent-screen claude/working \
  > "$work/daemon.out" 2>&1 &
daemon_pid=$!
fail() { echo "$1" > "$work/rc"; kill -TERM "${pid:-}" "$daemon_pid" 2>/dev/null; exit 1; }
. "$(dirname "$0")/tray_lib.sh"
wait_for '[ -S "$sock" ]' || fail "no daemon"

NO_AT_BRIDGE=1 HOME="$work/home" TALUVO_WORKSPACE_DIR="$work/ws" \
  TALUVO_ISOLATED=1 TALUVO_E2E_DYNAMIC_PORTS=1 TALUVO_RELEASES_BASE_URL=http://127.0.0.1:9 \
  "$app" > "$work/app.out" 2>&1 &
pid=$!

find_tray_item

alive() { kill -0 "$pid" 2>/dev/null; }
question() { xdotool search --onlyvisible --name "Taluvo OS" 2>/dev/null | head -n 1; }

wait_for '[ -s "$data/management-port" ] && [ -s "$data/management-token" ]' || fail "no port"
port=$(cat "$data/management-port")
token=$(cat "$data/management-token")
# Watching the agent's state makes the app observe its screen; the stream ends with the agent.
curl -s -N --max-time 120 -o "$work/state.txt" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/terminals/a1/state" &
watch_pid=$!
wait_for 'grep -q "\"state\":\"working\"" "$work/state.txt" 2>/dev/null' || fail "never working"

click "Quit"
wait_for '[ -n "$(question)" ]' && alive && question > "$work/asked"
# Escape is the dialog's Cancel: the app keeps running. No window manager: focus it directly.
wait_for 'xdotool search --onlyvisible --name "Taluvo OS" windowfocus key Escape 2>/dev/null;
          [ -z "$(question)" ]'
alive && curl -s -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/status" > "$work/kept"

# The agent ends: nothing works any more, so Quit quits without asking.
python3 - "$sock" <<'P'
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rb")
s.sendall(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "hello",
                      "params": {"framed": True, "generation": 1, "features": []}}).encode() + b"\n")
f.readline()
body = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "fake.end",
                   "params": {"terminal": "a1", "exit_code": 0}}).encode()
s.sendall(struct.pack("<IBI", 0, 0, len(body)) + body)
channel, kind, length = struct.unpack("<IBI", f.read(9))
f.read(length)
P
wait $watch_pid
click "Quit"
wait_for '! alive || [ -n "$(question)" ]'
[ -n "$(question)" ] && fail "asked again"
wait $pid
echo $? > "$work/rc"
kill -TERM "$daemon_pid" 2>/dev/null
