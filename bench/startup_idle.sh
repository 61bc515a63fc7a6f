#!/usr/bin/env bash
# Start-up and idle cost of `taluvo-os --headless` beside bench's bare Beast server started the
# same way: the time from exec to the first answer to GET /api/status (a 401 from ours, which is
# given no bearer), and the resident memory after IDLE seconds with nothing asked of either.
# Ours runs on a fresh isolated home and workspace each round, with the runtime feed a closed
# loopback port; its resident memory is that of its whole process tree, the peer's its own.
# Rounds alternate the sides; each figure is the median of ROUNDS rounds. Never part of CI.
#
#   bench/startup_idle.sh   (BUILD_DIR, ROUNDS=5, IDLE=10, SERVER_CPUS=2,3 override defaults)
set -euo pipefail
source "$(dirname "$0")/net_wrk_lib.sh"

idle=${IDLE:-10}
wrk_build taluvo-os net_wrk_peers_bench
app=${APP:-$build/apps/taluvo-os/taluvo-os}
peer=$build/bench/net_wrk_peers_bench

# One side, one round: prints "<ms to the first answer> <resident MB after the idle wait>".
# The poll is a connect and a request every millisecond from Python, so curl's own start-up
# does not blur the figure.
measure_side() {  # side
  local side=$1 root
  root=$(mktemp -d "$work/$side.XXXXXX")
  mkdir -p "$root/home" "$root/ws/.taluvo"
  python3 - "$side" "$root" "$server_cpus" "$idle" "$app" "$peer" <<'PY'
import os, socket, subprocess, sys, time
side, root, cpus, idle, app, peer = sys.argv[1:7]
if side == "ours":
    env = {"PATH": "/usr/bin:/bin", "HOME": root + "/home", "TALUVO_WORKSPACE_DIR": root + "/ws",
           "TALUVO_ISOLATED": "1", "TALUVO_E2E_DYNAMIC_PORTS": "1",
           "TALUVO_RELEASES_BASE_URL": "http://127.0.0.1:9"}
    cmd = ["taskset", "-c", cpus, app, "--headless"]
    out = subprocess.DEVNULL
else:
    env = {"PATH": "/usr/bin:/bin"}
    cmd = ["taskset", "-c", cpus, peer, "beast", "2"]
    out = subprocess.PIPE
start = time.monotonic()
p = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)
port = None
if side != "ours":
    line = p.stdout.readline().decode()
    port = int(line.split()[-1])
first = None
try:
    while first is None and time.monotonic() - start < 60:
        if port is None:
            try:
                with open(root + "/ws/.taluvo/management-port") as f:
                    text = f.read().strip()
                port = int(text) if text else None
            except (OSError, ValueError):
                pass
        if port is not None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Connection: close\r\n\r\n")
                    head = s.recv(64)
                    if head.startswith(b"HTTP/1.1 "):
                        status = int(head[9:12])
                        if side != "ours" or status == 401:
                            first = time.monotonic() - start
            except OSError:
                pass
        if first is None:
            time.sleep(0.001)
    time.sleep(float(idle))

    def tree(pid):
        pids, todo = [], [pid]
        while todo:
            q = todo.pop()
            pids.append(q)
            try:
                with open(f"/proc/{q}/task/{q}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return pids

    def rss_kb(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    # taskset execs the server: the pid is the server's own.
    pids = tree(p.pid) if side == "ours" else [p.pid]
    rss = sum(rss_kb(q) for q in pids) / 1024.0
    print(f"{first * 1000 if first is not None else 0:.1f} {rss:.1f}")
finally:
    try:
        os.killpg(p.pid, 15)
        p.wait(timeout=20)
    except Exception:
        os.killpg(p.pid, 9)
        p.wait()
PY
  rm -rf "$root"
}

for r in $(seq "$rounds"); do
  for side in ours beast; do
    read -r ms mb < <(measure_side "$side")
    echo "round $r $side: first answer after $ms ms, resident $mb MB after ${idle} s idle"
    echo "$ms" >>"$work/start.$side"
    echo "$mb" >>"$work/rss.$side"
  done
done

declare -A start_ms rss_mb
for side in ours beast; do
  start_ms[$side]=$(median <"$work/start.$side")
  rss_mb[$side]=$(median <"$work/rss.$side")
  printf '%-6s first answer %8.1f ms   resident after %s s idle %7.1f MB (medians of %s)\n' \
    "$side" "${start_ms[$side]}" "$idle" "${rss_mb[$side]}" "$rounds"
done
awk -v o="${start_ms[ours]}" -v b="${start_ms[beast]}" 'BEGIN {
  printf "start-up: exec to the first answer of GET /api/status, ours/beast %.2f (lower is better)\n", o / b }'
awk -v o="${rss_mb[ours]}" -v b="${rss_mb[beast]}" -v i="$idle" 'BEGIN {
  printf "idle: resident memory after %s s, ours/beast %.2f (lower is better)\n", i, o / b }'
