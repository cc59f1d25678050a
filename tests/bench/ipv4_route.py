"""Emulated instructions of IPv4 input routing's hit path, as the kernel
measures them with the cycle counter over 256 calls: a packet for this host
whose route entry is cached in the FIB nexthop, attached without a count."""
import re
import sys

from veska_boot import selftests

b, results = selftests("ip_route_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(ip_route_input_cached \d+ instructions)$", b.out, re.M)
if not m or not results.get("ip_route_bench.input_cached"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
