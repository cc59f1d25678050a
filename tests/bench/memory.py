"""Emulated instructions of the memory allocator's common paths, as the
kernel measures them with the cycle counter over many calls: a single-page
allocation and free from the per-CPU lists, and a 64-byte kmalloc and kfree."""
import re
import sys

from veska_boot import selftests

NAMES = ("page_alloc_free", "kmalloc64_free")

b, results = selftests("mm_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("mm_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
