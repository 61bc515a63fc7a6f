#!/usr/bin/env python3
# Writes $2 bytes to the stream named by $1 ("stdout" or "stderr") before reading anything,
# then exits 0. A parent that does not drain the pipe leaves this blocked forever.
import sys
stream = sys.stdout.buffer if sys.argv[1] == "stdout" else sys.stderr.buffer
total = int(sys.argv[2])
block = b"x" * 65536
while total > 0:
    n = min(total, len(block))
    stream.write(block[:n])
    total -= n
stream.flush()
