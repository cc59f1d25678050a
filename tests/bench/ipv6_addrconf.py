"""Emulated instructions per IPv6 source-address choice for a global
destination, with lo and two devices each holding a link-local and two
global addresses, as the kernel measures them with the cycle counter."""
import re
import sys

from veska_boot import selftests

b, results = selftests("ipv6_bench.saddr_select")
m = re.search(r"^(?:\[[^\]]*\] )?(ipv6_saddr_select \d+ instructions)$", b.out, re.M)
if not m or not results.get("ipv6_bench.saddr_select"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
