"""Emulated instructions of one in-order 1440-byte TCP segment received on
an established IPv6 connection, as the kernel measures them with the cycle
counter: from the IPv6 receive handler through early demultiplexing (the
socket's cached input route), local delivery and header prediction into
the receive queue, with the software checksum; the average of 400
segments, read by the program every eight segments (outside the
measurement). Until the IPv6 output path is in the image, the ACKs the
segments call for find no route and are dropped at the route lookup, so
their transmit cost is not part of the figure. And a SYN to a listener
under "tcp_syncookies" 2, from the IPv6 receive handler to the cookie
SYN-ACK on the device's queue (the average of 32 after one to warm up)."""
import re
import sys

from veska_boot import selftests

NAMES = ("tcp6_rx_segment", "tcp6_syncookie_synack")

b, results = selftests("tcp6_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("tcp6_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
