"""Emulated instructions of getppid from user mode and back, from the
syscall instruction to the first user instruction after it, as the kernel
measures it with the cycle counter over many calls."""
import re
import sys

from veska_boot import selftests

b, results = selftests("proc.getppid_roundtrip_bench")
m = re.search(r"^syscall_getppid_roundtrip (\d+) instructions$", b.out, re.M)
if not m or not results.get("proc.getppid_roundtrip_bench"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(0))
