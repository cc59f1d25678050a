"""Emulated instructions of one IPv4 route lookup, as the kernel measures
them with the cycle counter: fib_lookup_flow without custom rules and the
trie lookup alone, in a table of 1,000 routes of prefix lengths 16-30 plus a
default route, over 1,000 destinations; both from fixed seeds."""
import re
import sys

from veska_boot import selftests

NAMES = ("fib_lookup", "fib_table_lookup")

b, results = selftests("fib_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("fib_bench.lookups"):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
