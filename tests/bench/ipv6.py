"""Emulated instructions of the IPv6 packet path, as the kernel measures
them with the cycle counter: a datagram reassembled from three fragments,
and per 1448-byte TCP segment merged through the core's receive-offload
entry and the IPv6 callbacks with its checksum validated."""
import re
import sys

from veska_boot import selftests

NAMES = {"ipv6_reassemble_3": "reassemble_three_fragments", "tcp6_gro_merge": "tcp6_gro_merge"}

b, results = selftests("ipv6_bench")
status = 0
for name, case in NAMES.items():
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("ipv6_bench." + case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
