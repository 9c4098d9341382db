#!/usr/bin/env python3
"""console.py OUT: copies a serial console from standard input to OUT, each
line prefixed with the host's clock when its newline came ("1766547000.123|
text"); carriage returns and terminal escapes are dropped. The raw bytes go
to OUT.raw."""
import os
import re
import sys
import time

ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c]|\r")

with open(sys.argv[1], "w", buffering=1) as out, open(sys.argv[1] + ".raw", "wb", buffering=0) as raw:
    pending = b""
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        raw.write(data)
        now = time.time()
        pending += data
        *lines, pending = pending.split(b"\n")
        for line in lines:
            out.write("%.3f|%s\n" % (now, ESCAPES.sub(b"", line).decode("utf-8", "replace")))
    if pending:
        out.write("%.3f|%s\n" % (time.time(), ESCAPES.sub(b"", pending).decode("utf-8", "replace")))
