#!/bin/sh
# Becomes a long sleep itself (no grandchild), so signalling the pid ends everything.
exec sleep "${1:-600}"
