"""Emulated instructions of the network core's hot paths, as the kernel
measures them with the cycle counter over 256 calls: finding a neighbour
entry that is there in a table of 256 (with the release of the reference
it gives), a netfilter hook point that runs one accepting hook, and one link
message of a routing-netlink dump of 32 test devices (the whole dump
counted)."""
import re
import sys

from veska_boot import selftests

CASES = (("neigh_bench.lookup_hit", "neigh_lookup_hit"), ("nf_bench.hook_accept", "nf_hook_accept"),
         ("rtnl_bench.route_dump", "netlink_route_dump"))

b, results = selftests("neigh_bench,nf_bench,rtnl_bench")
status = 0
for case, name in CASES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get(case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
