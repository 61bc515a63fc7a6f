#!/usr/bin/env bash
# wrk against the management server in the same run as its peers:
#   status      GET /api/status with the bearer (50 silos, a fake orchestrator, an instant
#               fake Ollama) against the same bytes from the bare Beast peer and from nginx
#               serving them as a static file, and against the plain peer doing the same reads
#               (folder scan, markers, process records, Ollama probe) in sequential blocking
#               C++ before it answers those bytes;
#   unauthorized  the same request without the bearer (401) against the bare Beast peer;
#   preflight   an OPTIONS preflight from the web UI's origin against the bare Beast peer.
# Servers run pinned to SERVER_CPUS, the fake Ollama to OLLAMA_CPUS, wrk to WRK_CPUS; each
# figure is the median of ROUNDS rounds. Prints requests/s and p99 per side, then the ratios,
# one line each, saying which direction is better. Never part of CI.
#
#   bench/management_server_wrk.sh   (BUILD_DIR, SERVER_THREADS=2, CONNECTIONS="1 64 256",
#                                     DURATION=10s, ROUNDS=5, SERVER_CPUS=2,3, OLLAMA_CPUS=1,
#                                     WRK_CPUS=4-7, WRK_THREADS=4 override defaults;
#                                     OLD_PEERS=<an older build's peers binary> adds its "ours"
#                                     as "before", so a change is measured in the same run)
set -euo pipefail
source "$(dirname "$0")/net_wrk_lib.sh"

threads=${SERVER_THREADS:-2}
connection_counts=${CONNECTIONS:-1 64 256}
ollama_cpus=${OLLAMA_CPUS:-1}
token=0123456789abcdef0123456789abcdef

wrk_install_peers
wrk_build management_server_wrk_peers_bench
peers=${PEERS:-$build/bench/management_server_wrk_peers_bench}

start_proc ollama "$ollama_cpus" "$peers" ollama
# One workspace for both, so the peer's canned answer carries the same paths.
mkdir -p "$work/silos"
start_proc ours "$server_cpus" "$peers" ours "$threads" "${port[ollama]}" "$work/silos"
start_proc beast "$server_cpus" "$peers" beast "$threads" "${port[ollama]}" "$work/silos"
start_proc plain "$server_cpus" "$peers" plain "$threads" "${port[ollama]}" "$work/silos"
status_sides=(ours=ours beast=beast nginx=nginx plain=plain)
if [ -n "${OLD_PEERS:-}" ]; then
  start_proc before "$server_cpus" "$OLD_PEERS" ours "$threads" "${port[ollama]}" "$work/silos"
  status_sides+=(before=before)
fi
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:${port[ours]}/api/status" \
  >"$work/status.json"
# nginx's workers drop root: they must be able to read the file.
chmod 755 "$work"
chmod 644 "$work/status.json"
start_nginx nginx "$threads" \
  "location = /api/status { default_type application/json; alias $work/status.json; }" \
  /api/status

cat >"$work/preflight.lua" <<'LUA'
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://localhost:3333"
wrk.headers["Access-Control-Request-Method"] = "GET"
wrk.headers["Access-Control-Request-Headers"] = "authorization"
LUA
preflight_curl=(-X OPTIONS -H "Origin: http://localhost:3333"
  -H "Access-Control-Request-Method: GET" -H "Access-Control-Request-Headers: authorization")

echo "GET /api/status body: $(wc -c <"$work/status.json") bytes, $(grep -o '"name"' "$work/status.json" | wc -l) silos"
for s in ours beast nginx plain ${OLD_PEERS:+before}; do
  a=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:${port[$s]}/api/status" | md5sum)
  echo "$s status body md5 ${a%% *}"
done
for s in ours beast; do
  show_response "$s 401:" "http://127.0.0.1:${port[$s]}/api/status"
  show_response "$s preflight:" "${preflight_curl[@]}" "http://127.0.0.1:${port[$s]}/api/status"
done

measure_case status "$connection_counts" "${status_sides[@]}" -- /api/status \
  -H "Authorization: Bearer $token"
measure_case unauthorized "$connection_counts" ours=ours beast=beast -- /api/status
measure_case preflight "$connection_counts" ours=ours beast=beast -- /api/status \
  -s "$work/preflight.lua"

echo "ratios (server threads $threads, connections c):"
print_ratios status "$connection_counts" ours beast 1
print_ratios status "$connection_counts" ours nginx 0
# Time per request against the peer doing the same reads: its req/s over ours.
for c in $connection_counts; do
  awk -v o="${rps[status.ours.$c]}" -v p="${rps[status.plain.$c]}" -v c="$c" 'BEGIN {
    printf "status c=%-3s time per request ours/plain reads %.2f (lower is better)\n", c, p / o }'
  if [ -n "${OLD_PEERS:-}" ]; then
    awk -v o="${rps[status.ours.$c]}" -v p="${rps[status.before.$c]}" -v c="$c" 'BEGIN {
      printf "status c=%-3s time per request ours/before %.2f (lower is better)\n", c, p / o }'
  fi
done
print_ratios unauthorized "$connection_counts" ours beast 1
print_ratios preflight "$connection_counts" ours beast 1
