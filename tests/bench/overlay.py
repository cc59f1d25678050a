"""Emulated instructions of one stat64 through the overlay of an unchanged
lower file three directories deep, walked from the overlay's root with
every name already cached."""
import re
import sys

from veska_boot import selftests

b, results = selftests("overlay")
m = re.search(r"^(?:\[[^\]]*\] )?(overlay_stat_lower \d+ instructions)$", b.out, re.M)
if not m or not results.get("overlay.overlay_stat_lower"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
