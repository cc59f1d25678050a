"""Emulated instructions of one packet-too-big that makes a clone, as the
kernel measures them with the cycle counter: ip6_update_pmtu for a
destination of its own through an on-link /48, below the collection
threshold and at the entry limit (256), where each clone costs its share of
the collector's room-making."""
import re
import sys

from veska_boot import selftests

b, results = selftests("ip6_pmtu_bench", icount_limit=20_000_000_000, timeout=600)
figures = re.findall(r"^(?:\[[^\]]*\] )?((?:ip6_pmtu_clone|ip6_pmtu_clone_at_limit) \d+ instructions)$", b.out, re.M)
if len(figures) != 2 or not results.get("ip6_pmtu_bench.clone_at_limit"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("\n".join(figures))
