"""Emulated instructions of IPv4 software offloads, as the kernel measures
them with the cycle counter: per 1448-byte segment when a 64 KiB TCP
super-packet is segmented in software with software checksums, and per
1448-byte segment merged through the core's receive-offload entry with
its checksum validated."""
import re
import sys

from veska_boot import selftests

NAMES = ("tcp_gso_segment", "tcp_gro_merge")

b, results = selftests("ip_offload_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("ip_offload_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
