"""Emulated instructions of one run of a 64-instruction program through the
interpreter (straight-line 64- and 32-bit arithmetic, stack stores and
loads, untaken conditional jumps), from the call of the run function to its
return, as the kernel measures it with the cycle counter over many runs."""
import re
import sys

from veska_boot import selftests

b, results = selftests("bpf_bench")
m = re.search(r"^(bpf_run_64 \d+ instructions)$", b.out, re.M)
if not m or not results.get("bpf_bench.bpf_run_64"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
