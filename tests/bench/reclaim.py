"""Emulated instructions per page that kswapd's balancing pass frees from
clean page cache, as the kernel measures them with the cycle counter."""
import re
import sys

from veska_boot import selftests

b, results = selftests("reclaim_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(reclaim_page \d+ instructions)$", b.out, re.M)
if not m or not results.get("reclaim_bench.reclaim_page"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
