"""Emulated instructions of bridging one 64-byte frame to a learnt unicast
address, as the kernel measures them with the cycle counter: from the
port's receive handler through learning and the table lookup to the other
port's transmit, over 1,000 frames."""
import re
import sys

from veska_boot import selftests

b, results = selftests("bridge_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(br_forward_packet \d+ instructions)$", b.out, re.M)
if not m or not results.get("bridge_bench.forward_packet"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
