"""Emulated instructions of a signal round trip from user space, measured
with the cycle counter (one count per two instructions): signal_roundtrip,
kill(getpid(), SIGUSR1) with a handler, from before the call until control
is back after it (the best of 64). The figure comes back in the restart
command the benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "signal-bench.cpio")])
m = re.search(r"Restarting system with command 'bench signal_roundtrip=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("signal_roundtrip %s instructions" % m.group(1))
