#!/bin/sh
# Writes the child's working folder and environment to the file named by $1, then stays up
# until killed.
out="$1"
{
  echo "cwd=$(pwd)"
  env | sed 's/^/env:/'
} > "$out.tmp"
mv "$out.tmp" "$out"
exec sleep 600
