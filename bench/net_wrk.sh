#!/usr/bin/env bash
# wrk against one trivial JSON route of our server, against a bare Beast server doing the same
# work and against nginx returning the same body, in the same run on this machine. Servers run
# pinned to SERVER_CPUS, wrk to WRK_CPUS, so they do not steal each other's cores; each figure
# is the median of ROUNDS rounds, the sides taking turns within a round. Prints requests/s and
# p99 latency per side, then the ratios, one line each, saying which direction is better.
# Never part of CI.
#
#   bench/net_wrk.sh   (BUILD_DIR, SERVER_THREADS="1 2", CONNECTIONS="1 64 256", DURATION=10s,
#                       ROUNDS=5, SERVER_CPUS=2,3, WRK_CPUS=4-7, WRK_THREADS=4 override defaults;
#                       BEFORE=<an older build of net_wrk_peers_bench> adds it as a side, so a
#                       change is measured against what it replaces in the same run)
set -euo pipefail
source "$(dirname "$0")/net_wrk_lib.sh"

server_threads=${SERVER_THREADS:-1 2}
connection_counts=${CONNECTIONS:-1 64 256}

wrk_install_peers
wrk_build net_wrk_peers_bench
peers=${PEERS:-$build/bench/net_wrk_peers_bench}

sides=(ours beast nginx)
if [ -n "${BEFORE:-}" ]; then sides+=(before); fi
for t in $server_threads; do
  if [ -n "${BEFORE:-}" ]; then start_proc "before$t" "$server_cpus" "$BEFORE" ours "$t"; fi
  start_proc "ours$t" "$server_cpus" "$peers" ours "$t"
  start_proc "beast$t" "$server_cpus" "$peers" beast "$t"
  start_nginx "nginx$t" "$t" \
    "location = /json { default_type application/json; return 200 '{\"hello\":\"world\"}'; }" /json
done

# Same status, headers that matter and body on every side.
first=$(set -- $server_threads; echo "$1")
for s in "${sides[@]}"; do show_response "$s response:" "http://127.0.0.1:${port[$s$first]}/json"; done

for t in $server_threads; do
  args=()
  for s in "${sides[@]}"; do args+=("$s=$s$t"); done
  measure_case "t=$t" "$connection_counts" "${args[@]}" -- /json
done

echo "ratios (server threads t, connections c):"
for t in $server_threads; do
  print_ratios "t=$t" "$connection_counts" ours beast 1
  print_ratios "t=$t" "$connection_counts" ours nginx 0
  if [ -n "${BEFORE:-}" ]; then print_ratios "t=$t" "$connection_counts" before beast 1; fi
done
set -- $server_threads
if [ $# -ge 2 ]; then
  for c in $connection_counts; do
    awk -v a="${rps[t=$1.ours.$c]}" -v b="${rps[t=$2.ours.$c]}" -v t1="$1" -v t2="$2" -v c="$c" \
      'BEGIN { printf "c=%-3s req/s ours %s threads/%s thread(s) %.2f (higher is better)\n", c, t2, t1, b / a }'
  done
fi
