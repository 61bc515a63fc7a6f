#!/bin/sh
# Appends one line per start to the file named by $1, stays up $2 seconds, then exits 1.
echo start >> "$1"
sleep "${2:-0.3}"
exit 1
