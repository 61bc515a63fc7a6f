#!/usr/bin/env bash
# wrk against one trivial JSON route of our server, against a bare Beast server doing the same
# work and against nginx returning the same body, in the same run on this machine. Servers run
# pinned to SERVER_CPUS, wrk to WRK_CPUS, so they do not steal each other's cores; each figure
# is the median of ROUNDS rounds, the sides taking turns within a round. Prints requests/s and
# p99 latency per side, then the ratios, one line each, saying which direction is better.
# Never part of CI.
#
#   bench/net_wrk.sh   (BUILD_DIR, SERVER_THREADS="1 2", CONNECTIONS="1 64 256", DURATION=5s,
#                       ROUNDS=3, SERVER_CPUS=2,3, WRK_CPUS=4-7, WRK_THREADS=4 override defaults)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
server_threads=${SERVER_THREADS:-1 2}
connection_counts=${CONNECTIONS:-1 64 256}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-2,3}
wrk_cpus=${WRK_CPUS:-4-7}
wrk_threads=${WRK_THREADS:-4}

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

if [ -z "${PEERS:-}" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALUVO_BUILD_BENCH=ON \
      -DTALUVO_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target net_wrk_peers_bench -j3 >/dev/null
fi
peers=${PEERS:-$build/bench/net_wrk_peers_bench}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts a peer in this shell (so its PID is ours to kill) and waits for its port.
declare -A port
start_peer() {  # name mode threads
  taskset -c "$server_cpus" "$peers" "$2" "$3" >"$work/$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q 'listening on' "$work/$1.out"; then
      port[$1]=$(sed -n 's/listening on \([0-9]*\)/\1/p' "$work/$1.out")
      return
    fi
    sleep 0.1
  done
  echo "peer $1 did not start: $(cat "$work/$1.out")" >&2
  exit 1
}

start_nginx() {  # name threads
  port[$1]=$(free_port)
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<CONF
worker_processes $2;
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/$1; proxy_temp_path $work/$1; fastcgi_temp_path $work/$1;
  uwsgi_temp_path $work/$1; scgi_temp_path $work/$1;
  server {
    listen 127.0.0.1:${port[$1]};
    location = /json { default_type application/json; return 200 '{"hello":"world"}'; }
  }
}
CONF
  taskset -c "$server_cpus" "$nginx_bin" -c "$work/$1/nginx.conf" -p "$work/$1" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:${port[$1]}/json" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

# One wrk run; prints "<req/s> <p99 in ms>".
wrk_once() {  # port connections
  local threads=$wrk_threads
  [ "$2" -lt "$threads" ] && threads=$2
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$2" -d"$duration" --latency \
    "http://127.0.0.1:$1/json" | awk '
      function ms(v) {
        if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
        if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
        if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
        return v
      }
      /^Requests\/sec:/ { rps = $2 }
      $1 == "99%" { p99 = ms($2) }
      END { printf "%s %s\n", rps, p99 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

sides=(ours beast nginx)
for t in $server_threads; do
  start_peer "ours$t" ours "$t"
  start_peer "beast$t" beast "$t"
  start_nginx "nginx$t" "$t"
done

# Same status, headers that matter and body on every side (Date and Server lines aside).
for s in "${sides[@]}"; do
  first=$(set -- $server_threads; echo "$1")
  printf '%-6s response: %s\n' "$s" \
    "$(curl -si "http://127.0.0.1:${port[$s$first]}/json" | tr -d '\r' | grep -iv '^date:\|^server:' | tr '\n' ' ')"
done

declare -A rps p99
for t in $server_threads; do
  for c in $connection_counts; do
    for r in $(seq "$rounds"); do
      for s in "${sides[@]}"; do
        read -r a b < <(wrk_once "${port[$s$t]}" "$c")
        echo "$a" >>"$work/rps.$s.$t.$c"
        echo "$b" >>"$work/p99.$s.$t.$c"
      done
    done
    echo "servers on $t thread(s), $c connection(s), medians of $rounds x $duration:"
    for s in "${sides[@]}"; do
      rps[$s.$t.$c]=$(median <"$work/rps.$s.$t.$c")
      p99[$s.$t.$c]=$(median <"$work/p99.$s.$t.$c")
      printf '  %-6s %12.0f req/s   p99 %8.3f ms\n' "$s" "${rps[$s.$t.$c]}" "${p99[$s.$t.$c]}"
    done
  done
done

echo "ratios (server threads t, connections c):"
for t in $server_threads; do
  for c in $connection_counts; do
    awk -v o="${rps[ours.$t.$c]}" -v b="${rps[beast.$t.$c]}" -v n="${rps[nginx.$t.$c]}" \
      -v po="${p99[ours.$t.$c]}" -v pb="${p99[beast.$t.$c]}" -v t="$t" -v c="$c" 'BEGIN {
        printf "t=%s c=%-3s req/s ours/bare-Beast %.2f (higher is better)\n", t, c, o / b
        printf "t=%s c=%-3s p99 ours/bare-Beast %.2f (lower is better)\n", t, c, po / pb
        printf "t=%s c=%-3s req/s ours/nginx %.2f (higher is better)\n", t, c, o / n
      }'
  done
done
set -- $server_threads
if [ $# -ge 2 ]; then
  for c in $connection_counts; do
    awk -v a="${rps[ours.$1.$c]}" -v b="${rps[ours.$2.$c]}" -v t1="$1" -v t2="$2" -v c="$c" \
      'BEGIN { printf "c=%-3s req/s ours %s threads/%s thread(s) %.2f (higher is better)\n", c, t2, t1, b / a }'
  done
fi
