#!/bin/sh
# Exits with the code given as $1 after sleeping $2 seconds (default: none).
[ -n "$2" ] && sleep "$2"
exit "${1:-0}"
