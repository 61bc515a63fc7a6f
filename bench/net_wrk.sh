#!/usr/bin/env bash
# wrk against one trivial JSON route of our server, against nginx returning the same bytes and
# against a bare Beast server, on this machine in the same run. Prints requests/s, p99 latency
# and our/nginx and our/bare-Beast ratios. Never part of CI.
#
#   bench/net_wrk.sh            (BUILD_DIR, THREADS, CONNECTIONS, DURATION override defaults)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}

# The peers are this benchmark's own business, not the project's set-up.
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALUVO_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DTALUVO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target net_wrk_peers_bench -j4 >/dev/null
peers="$build/bench/net_wrk_peers_bench"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_peer() {  # mode -> prints port
  "$peers" "$1" "$threads" >"$work/$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    if grep -q 'listening on' "$work/$1.out"; then
      sed -n 's/listening on \([0-9]*\)/\1/p' "$work/$1.out"
      return
    fi
    sleep 0.1
  done
  echo "peer $1 did not start" >&2
  exit 1
}

ours_port=$(start_peer ours)
beast_port=$(start_peer beast)
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /json { default_type application/json; return 200 '{"hello":"world"}'; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 0.5

declare -A rps p99
measure() {  # name port
  curl -sf "http://127.0.0.1:$2/json" >/dev/null || { echo "$1 does not answer" >&2; exit 1; }
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$2/json")
  rps[$1]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-6s %12s req/s   p99 %s\n' "$1" "${rps[$1]}" "${p99[$1]}"
}

echo "wrk -t$threads -c$connections -d$duration, servers on $threads threads"
measure ours "$ours_port"
measure nginx "$nginx_port"
measure beast "$beast_port"
awk -v o="${rps[ours]}" -v n="${rps[nginx]}" -v b="${rps[beast]}" \
  'BEGIN { printf "ours/nginx %.2f   ours/bare-Beast %.2f\n", o / n, o / b }'
