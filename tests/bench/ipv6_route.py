"""Emulated instructions of one IPv6 output route lookup, as the kernel
measures them with the cycle counter: ip6_route_output_flags through the
default rules into a main table of 1,000 routes (/32 to /64) plus a default
route, per-CPU copies made, over 1,000 destinations; both from fixed seeds."""
import re
import sys

from veska_boot import selftests

b, results = selftests("ip6_route_bench", icount_limit=20_000_000_000, timeout=600)
m = re.search(r"^(?:\[[^\]]*\] )?(fib6_route_lookup \d+ instructions)$", b.out, re.M)
if not m or not results.get("ip6_route_bench.output_lookup"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
