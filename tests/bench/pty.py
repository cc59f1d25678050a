"""Emulated instructions of one byte written on a pseudo-terminal master,
read on the slave, written back and read on the master, as the kernel
measures it with the cycle counter."""
import re
import sys

from veska_boot import selftests

b, results = selftests("pty_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(pty_roundtrip \d+ instructions)$", b.out, re.M)
if not m or not results.get("pty_bench.pty_roundtrip"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
