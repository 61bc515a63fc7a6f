#!/bin/sh
# Appends one line per start to the file named by $1. The first start stays up $2 seconds;
# every later one exits 1 at once, before its parent can read its start time.
if [ -s "$1" ]; then
  echo start >> "$1"
  exit 1
fi
echo start >> "$1"
sleep "${2:-0.3}"
exit 1
