"""Emulated instructions of a multicast neighbour solicitation for an own
address from a known neighbour, as the kernel measures them with the cycle
counter: from the IPv6 receive handler to the advertisement on the device's
queue; the average of 1,000."""
import re
import sys

from veska_boot import selftests

NAME = "ndisc_ns_answer"

b, results = selftests("ndisc_bench.ns_answer")
m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % NAME, b.out, re.M)
if not m or not results.get("ndisc_bench.ns_answer"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
