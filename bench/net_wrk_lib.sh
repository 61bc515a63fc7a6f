# Shared by the wrk benchmarks (sourced): peers installed on demand, servers started in this
# shell pinned to SERVER_CPUS (so their PIDs are ours to kill on exit), nginx configured for
# keep-alive, one wrk run pinned to WRK_CPUS, medians. Never part of CI.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
duration=${DURATION:-10s}
rounds=${ROUNDS:-5}
server_cpus=${SERVER_CPUS:-2,3}
wrk_cpus=${WRK_CPUS:-4-7}
wrk_threads=${WRK_THREADS:-4}

# The peers are this benchmark's own business, not the project's set-up.
wrk_install_peers() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  command -v curl >/dev/null || missing+=(curl)
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

# Builds the named bench targets unless PEERS_BUILT is set.
wrk_build() {
  [ -n "${PEERS_BUILT:-}" ] && return
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALUVO_BUILD_BENCH=ON \
      -DTALUVO_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target "$@" -j3 >/dev/null
}

work=$(mktemp -d)
pids=()
wrk_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap wrk_cleanup EXIT
trap 'exit 1' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts a server in this shell on the given CPUs and waits for its "listening on <port>".
declare -A port
start_proc() {  # name cpus command...
  local name=$1 cpus=$2
  shift 2
  taskset -c "$cpus" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    if grep -q 'listening on' "$work/$name.out"; then
      port[$name]=$(sed -n 's/listening on \([0-9]*\)/\1/p' "$work/$name.out")
      return
    fi
    sleep 0.1
  done
  echo "$name did not start: $(cat "$work/$name.out")" >&2
  exit 1
}

# nginx with `threads` workers on SERVER_CPUS; the server block's locations are given.
start_nginx() {  # name threads locations probe-path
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
    $3
  }
}
CONF
  taskset -c "$server_cpus" "$nginx_bin" -c "$work/$1/nginx.conf" -p "$work/$1" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:${port[$1]}$4" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

# One wrk run; prints "<req/s> <p99 in ms>".
wrk_once() {  # port connections path [wrk options...]
  local p=$1 c=$2 path=$3
  shift 3
  local threads=$wrk_threads
  [ "$c" -lt "$threads" ] && threads=$c
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$c" -d"$duration" --latency "$@" \
    "http://127.0.0.1:$p$path" | awk '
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

# Status line, headers and body of one answer, Date and Server lines aside, on one line.
show_response() {  # label curl-arguments...
  local label=$1
  shift
  printf '%-14s %s\n' "$label" \
    "$(curl -si "$@" | tr -d '\r' | grep -iv '^date:\|^server:\|^etag:\|^last-modified:' |
      tr '\n' ' ' | cut -c1-400)"
}

# Runs ROUNDS rounds of every side in turn at each connection count and keeps the medians in
# rps[case.side.c] and p99[case.side.c]. Sides are "name=port-key"; wrk options follow "--".
declare -A rps p99
measure_case() {  # case "connection counts" side... -- path [wrk options...]
  local case=$1 counts=$2
  shift 2
  local sides=()
  while [ "$1" != "--" ]; do
    sides+=("$1")
    shift
  done
  shift
  local path=$1
  shift
  for c in $counts; do
    for r in $(seq "$rounds"); do
      for s in "${sides[@]}"; do
        read -r a b < <(wrk_once "${port[${s#*=}]}" "$c" "$path" "$@")
        echo "$a" >>"$work/rps.$case.${s%%=*}.$c"
        echo "$b" >>"$work/p99.$case.${s%%=*}.$c"
      done
    done
    echo "$case, $c connection(s), medians of $rounds x $duration:"
    for s in "${sides[@]}"; do
      local n=${s%%=*}
      rps[$case.$n.$c]=$(median <"$work/rps.$case.$n.$c")
      p99[$case.$n.$c]=$(median <"$work/p99.$case.$n.$c")
      printf '  %-6s %12.0f req/s   p99 %8.3f ms\n' "$n" "${rps[$case.$n.$c]}" \
        "${p99[$case.$n.$c]}"
    done
  done
}

# Ratio lines of one case against one peer.
print_ratios() {  # case "connection counts" ours peer with-p99(0|1)
  for c in $2; do
    awk -v o="${rps[$1.$3.$c]}" -v b="${rps[$1.$4.$c]}" -v po="${p99[$1.$3.$c]}" \
      -v pb="${p99[$1.$4.$c]}" -v k="$1" -v c="$c" -v peer="$4" -v who="$3" -v lat="$5" 'BEGIN {
        printf "%s c=%-3s req/s %s/%s %.2f (higher is better)\n", k, c, who, peer, o / b
        if (lat) printf "%s c=%-3s p99 %s/%s %.2f (lower is better)\n", k, c, who, peer, po / pb
      }'
  done
}
