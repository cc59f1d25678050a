"""Emulated instructions of the path walk and of cached reads, as the kernel
measures them with the cycle counter over many calls: opening a file three
directories deep on ramfs and closing it, one stat64 of the same path, and a
4 KiB read(2) of a page already in the page cache."""
import re
import sys

from veska_boot import selftests

NAMES = ("open_close", "stat_path", "pagecache_read_4k")

b, results = selftests("vfs_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("vfs_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
