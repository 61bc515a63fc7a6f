#!/bin/sh
# Runs inside xvfb-run and dbus-run-session: starts taluvo-os with its tray item, reads the item's
# menu over D-Bus and clicks it the way a panel does. Arguments: taluvo-os, a work folder.
# Leaves layout-*.txt, opened (what the recording xdg-open got), redirects and page-modes (where
# and how the page it was given sends the browser), cmdlines (every process's command line while
# it ran), pages-left, ai-toggle.json and rc there.
set -u
app=$1
work=$2
mkdir -p "$work/bin" "$work/home" "$work/ws"
cat > "$work/bin/xdg-open" <<X
#!/bin/sh
page="\${1#file://}"
stat -c %a "\$page" >> "$work/page-modes"
sed -n 's/.*window.location.replace("\([^"]*\)").*/\1/p' "\$page" >> "$work/redirects"
for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < "\$f"; echo; done >> "$work/cmdlines" 2>/dev/null
printf '%s\n' "\$*" >> "$work/opened"
X
chmod +x "$work/bin/xdg-open"

NO_AT_BRIDGE=1 PATH="$work/bin:$PATH" HOME="$work/home" TALUVO_WORKSPACE_DIR="$work/ws" \
  TALUVO_ISOLATED=1 TALUVO_E2E_DYNAMIC_PORTS=1 TALUVO_RELEASES_BASE_URL=http://127.0.0.1:9 \
  "$app" > "$work/app.out" 2>&1 &
pid=$!

fail() { echo "$1" > "$work/rc"; kill -TERM $pid; exit 1; }
. "$(dirname "$0")/tray_lib.sh"
find_tray_item

layout > "$work/layout-start.txt"
# The address carries the port the management server bound: wait until it has published it.
wait_for '[ -s "$work/ws/.taluvo/management-port" ]'
port=$(cat "$work/ws/.taluvo/management-port")
echo "$port" > "$work/port"
click "Open Taluvo"
wait_for '[ -f "$work/opened" ]'
click "Open Taluvo"
wait_for '[ "$(wc -l < "$work/opened")" -ge 2 ]'
# Only the latest code trades for the token, and only once.
exchange() { curl -s -o /dev/null -w '%{http_code}\n' -X POST -H 'Content-Type: application/json' \
               -d "{\"code\":\"$1\"}" "http://127.0.0.1:$port/api/auth/exchange"; }
code_of() { sed -n "${1}p" "$work/redirects" | sed 's/.*#bootstrap=//'; }
{ exchange "$(code_of 2)"; exchange "$(code_of 2)"; } > "$work/exchange"
# Both pages go: the first code was replaced, the second exchanged.
pages() { for u in $(cat "$work/opened"); do [ -e "${u#file://}" ] && echo "$u"; done; }
wait_for '[ -z "$(pages)" ]'
pages > "$work/pages-left"
click "Switch Off Intelligence"
wait_for 'layout | grep -q "Switch On Intelligence"'
layout > "$work/layout-off.txt"
cp "$work/ws/.taluvo/ai-toggle.json" "$work/ai-toggle.json" 2>/dev/null
click "Quit"
wait $pid
echo $? > "$work/rc"
