# Shared by the tray session scripts, sourced after $work, $pid and fail() are set: finds the
# app's tray item on the session bus and clicks its menu entries the way a panel does.
menu=/org/ayatana/NotificationItem/main_tray/Menu
wait_for() { for _ in $(seq 1 300); do eval "$1" && return 0; sleep 0.1; done; return 1; }

# Sets $item to the bus name whose menu has a Quit entry.
find_tray_item() {
  item=""
  for _ in $(seq 1 200); do
    for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                 --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
      if gdbus call --session --dest "$n" --object-path "$menu" \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' > "$work/layout.tmp" 2>/dev/null &&
         grep -q "Quit" "$work/layout.tmp"; then
        item=$n
      fi
    done
    [ -n "$item" ] && return 0
    sleep 0.1
  done
  fail "no tray item"
}

layout() { gdbus call --session --dest "$item" --object-path "$menu" \
             --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'; }
# The numeric id of the entry labelled $1 in the current layout.
id_of() { layout | grep -o "<([0-9]*, {[^}]*'label': <'$1'>" | grep -o '^<([0-9]*' | tr -d '<('; }
click() { gdbus call --session --dest "$item" --object-path "$menu" \
            --method com.canonical.dbusmenu.Event -- "$(id_of "$1")" clicked '<0>' 0 > /dev/null; }
