"""Emulated instructions of IPv6 forwarding per 64-byte packet, as the kernel
measures them with the cycle counter over a batch: from the forwarding
route's input function through the router's checks, the forward hook and
output to the transmit of a test device, the next hop resolved. The case
needs the address configuration and neighbour discovery; without them it
reports why and prints no figure."""
import re
import sys

from veska_boot import selftests

b, results = selftests("ip6_route_bench", icount_limit=20_000_000_000, timeout=600)
m = re.search(r"^(?:\[[^\]]*\] )?(ip6_forward_packet \d+ instructions)$", b.out, re.M)
skip = re.search(r"^ok \d+ - ip6_route_bench\.forward_packet # SKIP (.*)$", b.out, re.M)
if skip:
    sys.stderr.write("ip6_forward_packet: not measured: %s\n" % skip.group(1))
    sys.exit(0)
if not m or not results.get("ip6_route_bench.forward_packet"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
