#!/bin/sh
# Appends one line per start to the file named by $1, stays up $2 seconds (or, given a third
# argument, until the file it names exists), then exits 1.
echo start >> "$1"
if [ -n "$3" ]; then
  while [ ! -e "$3" ]; do sleep 0.05; done
else
  sleep "${2:-0.3}"
fi
exit 1
