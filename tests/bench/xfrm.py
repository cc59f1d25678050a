"""Emulated instructions of one IPsec state lookup by SPI among 1,000 states
after the tables have grown, as the kernel measures them with the cycle
counter."""
import re
import sys

from veska_boot import selftests

NAMES = ("xfrm_state_lookup_spi",)

b, results = selftests("xfrm_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("xfrm_bench.state_lookup_spi"):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
