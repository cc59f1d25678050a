"""Emulated instructions of the block road, as the kernel measures them with
the cycle counter: a 4 KiB read from mtdblock that no cache holds (bio,
request queue, scheduler, the disk's worker, mtd_read, completion), and a
4 KiB pread of the device file whose page is already in the device cache."""
import re
import sys

from veska_boot import selftests

NAMES = ("mtdblock_read_4k", "bdev_read_4k_cached")

b, results = selftests("block_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("block_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
