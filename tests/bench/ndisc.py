"""Emulated instructions, as the kernel measures them with the cycle
counter, of: a multicast neighbour solicitation for an own address from a
known neighbour, from the IPv6 receive handler to the advertisement on the
device's queue, the average of 1,000; and a router advertisement (ten
on-link prefixes) from a router the device has not met, once it keeps as
many learnt default routers as it may (32), around the ICMPv6 receive, the
average of 1,000 new routers."""
import re
import sys

from veska_boot import selftests

FIGURES = (("ndisc_ns_answer", "ndisc_bench.ns_answer"), ("ndisc_ra_new_router", "ndisc_bench.ra_new_router"))

b, results = selftests("ndisc_bench")
lines = [re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M) for name, _ in FIGURES]
if not all(lines) or not all(results.get(case) for _, case in FIGURES):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
for m in lines:
    print(m.group(1))
