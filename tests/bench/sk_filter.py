"""Emulated instructions of one `sk_filter_trim_cap` call with a
six-instruction classic filter (IPv4 TCP) accepting a 64-byte frame, as the
kernel measures it with the cycle counter over many calls."""
import re
import sys

from veska_boot import selftests

b, results = selftests("sk_filter_bench")
m = re.search(r"^(sk_filter_run \d+ instructions)$", b.out, re.M)
if not m or not results.get("sk_filter_bench.sk_filter_run"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
