"""Emulated instructions of a SYN to a flooded listener, as the kernel
measures them with the cycle counter: from the IPv4 receive handler to the
cookie SYN-ACK on the device's queue."""
import re
import sys

from veska_boot import selftests

NAME = "tcp_syncookie_synack"

b, results = selftests("syncookies_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % NAME, b.out, re.M)
if not m or not results.get("syncookies_bench." + NAME):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
