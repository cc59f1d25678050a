"""Emulated instructions of one IPsec state lookup by SPI among 1,000 states
after the tables have grown, of an output lookup answered by a cached
bundle, and of the inbound check of a transport ESP packet against one
cached policy, as the kernel measures them with the cycle counter."""
import re
import sys

from veska_boot import selftests

NAMES = (
    ("xfrm_state_lookup_spi", "xfrm_bench.state_lookup_spi"),
    ("xfrm_lookup_cached", "xfrm_bench.lookup_cached"),
    ("xfrm_policy_check_in", "xfrm_bench.policy_check_in"),
)

b, results = selftests("xfrm_bench")
status = 0
for name, case in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get(case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
