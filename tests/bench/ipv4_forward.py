"""Emulated instructions of IPv4 forwarding per packet, as the kernel
measures them with the cycle counter over a batch: from the forwarding
route's input function through the header update, the forward hook and
output to the transmit of a test device, with the route attached without a
count and the next hop resolved."""
import re
import sys

from veska_boot import selftests

b, results = selftests("ipv4_forward_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(ip_forward_packet \d+ instructions)$", b.out, re.M)
if not m or not results.get("ipv4_forward_bench.to_a_resolved_next_hop"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
