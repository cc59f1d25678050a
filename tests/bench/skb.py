"""Emulated instructions of the packet-buffer paths, as the kernel measures
them with the cycle counter over many calls: a 1536-byte receive buffer from
the warm device fragment cache and its release, a fast clone of a fresh pair
and the clone's release, and the flow hash of a TCP/IPv4 frame whose headers
lie in the linear part."""
import re
import sys

from veska_boot import selftests

NAMES = ("skb_alloc_free", "skb_clone_free", "skb_flow_hash")

b, results = selftests("skb_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("skb_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
