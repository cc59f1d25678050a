"""Emulated instructions of the flash journalling file system, as the
kernel measures them with the cycle counter: a 4 KiB write to an existing
file with "compr=none" and its fsync, and the mount of a 1 MiB partition
of 200 files with summaries."""
import re
import sys

from veska_boot import selftests

NAMES = ("jffs2_write_fsync_4k", "jffs2_mount_1m")

b, results = selftests("jffs2_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("jffs2_bench.write_fsync_and_mount"):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
