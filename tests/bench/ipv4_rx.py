"""Emulated instructions of the IPv4 receive road, as the kernel measures
them with the cycle counter: an echo request received and answered through
to the device, a 64-byte datagram from ip_receive to its protocol's handler
over a cached input route, and datagrams reassembled from three fragments
(of 3,080 and of 4,000 bytes)."""
import re
import sys

from veska_boot import selftests

NAMES = {"ipv4_echo_reply": "echo_reply", "ip_receive_local": "receive_local", "ip_defrag_4000": "defrag_4000",
         "ipv4_reassemble_3": "reassemble_three_fragments"}

b, results = selftests("ipv4_rx_bench")
status = 0
for name, case in NAMES.items():
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("ipv4_rx_bench." + case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
