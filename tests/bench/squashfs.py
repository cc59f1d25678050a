"""Emulated instructions of the compressed read-only root over flash, as the
kernel measures them with the cycle counter: mounting an image of 64 KiB
blocks from an mtdblock disk, reading the first 64 KiB of a file in no
cache, and one stat of a cached path three directories deep."""
import re
import sys

from veska_boot import selftests

NAMES = ("mount_root_from_flash", "squashfs_read_64k", "squashfs_stat_cached")

b, results = selftests("squashfs_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("squashfs_bench.mount_and_first_read"):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
