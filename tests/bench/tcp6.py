"""Emulated instructions of one in-order 1440-byte TCP segment received on
an established IPv6 connection, as the kernel measures them with the cycle
counter: from the IPv6 receive handler through early demultiplexing (the
socket's cached input route), local delivery and header prediction into
the receive queue, with the software checksum; the average of 400
segments, read by the program every eight segments (outside the
measurement). Until the IPv6 output path is in the image, the ACKs the
segments call for find no route and are dropped at the route lookup, so
their transmit cost is not part of the figure."""
import re
import sys

from veska_boot import selftests

NAME = "tcp6_rx_segment"

b, results = selftests("tcp6_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % NAME, b.out, re.M)
if not m or not results.get("tcp6_bench." + NAME):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
