"""Emulated instructions of one TCP established-table hit, as the kernel
measures them with the cycle counter: 1,000 connections hashed into a table
of TCP's size, each looked up once by its four-tuple."""
import re
import sys

from veska_boot import selftests

b, results = selftests("tcp_bench")
m = re.search(r"^(?:\[[^\]]*\] )?(tcp_ehash_lookup \d+ instructions)$", b.out, re.M)
if not m or not results.get("tcp_bench.ehash_lookup"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
