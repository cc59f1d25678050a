"""Emulated instructions of two steps of the packet path, as the kernel
measures them with the cycle counter: the checksum of 1,460 bytes (a call,
an odd and an even start averaged), and a neighbour resolved by an ARP
reply, from arp_receive until the packet that waited reaches the device."""
import re
import sys

from veska_boot import selftests

NAMES = {"csum_partial_1460": "csum_bench.csum_partial_1460", "arp_resolve": "arp_bench.arp_resolve"}

b, results = selftests("csum_bench,arp_bench")
status = 0
for name, case in NAMES.items():
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get(case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
