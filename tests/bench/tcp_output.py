"""Emulated instructions of sending one full-sized TCP data segment with
timestamps: from the write scheduler through the header and options to the
address family's queue-transmit, as the kernel measures them with the cycle
counter over 200 segments."""
import re
import sys

from veska_boot import selftests

b, results = selftests("tcp_output_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(tcp_xmit_segment \d+ instructions)$", b.out, re.M)
if not m or not results.get("tcp_output_bench.xmit_segment"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
