"""Emulated instructions of the scheduler's hot paths, measured by the
kernel with the cycle counter (one count per two instructions):
kthread_switch_roundtrip, two kernel threads handing a completion back and
forth, per round trip; boot_to_idle, from boot_entry to the first entry of
the idle loop, with the delay loop preset (lpj=). Each is its own boot, so
nothing else runs before it."""
import re
import sys

from veska_boot import selftests

status = 0
for case, name in (("kthread.switch_roundtrip_bench", "kthread_switch_roundtrip"),
                   ("kthread.boot_to_idle_bench", "boot_to_idle")):
    b, results = selftests(case, append="lpj=1000000 keep_bootcon")
    m = re.search(r"^%s (\d+) instructions$" % name, b.out, re.M)
    if not m or not results.get(case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(0))
sys.exit(status)
