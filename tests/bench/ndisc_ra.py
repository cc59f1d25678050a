"""Emulated instructions of a router advertisement (ten on-link prefixes)
from a router the device has not met, once it keeps as many learnt default
routers as it may (32), as the kernel measures them with the cycle counter
around the ICMPv6 receive; the average of 1,000 new routers."""
import re
import sys

from veska_boot import selftests

NAME = "ndisc_ra_new_router"

b, results = selftests("ndisc_bench.ra_new_router")
m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % NAME, b.out, re.M)
if not m or not results.get("ndisc_bench.ra_new_router"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
