"""Emulated instructions of one in-order 1460-byte TCP segment received on
an established connection with timestamps, as the kernel measures them with
the cycle counter: from the IPv4 receive handler through header prediction
into the receive queue, with the software checksum and the delayed-ACK
bookkeeping; the average of 1,000 segments from the scripted peer, read by
the program every eight segments (outside the measurement)."""
import re
import sys

from veska_boot import selftests

b, results = selftests("tcp_input_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(tcp_rx_segment \d+ instructions)$", b.out, re.M)
if not m or not results.get("tcp_input_bench.tcp_rx_segment"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
