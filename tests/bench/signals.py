"""Emulated instructions of a signal round trip and of futex calls from user
space, measured with the cycle counter (one count per two instructions):
signal_roundtrip, kill(getpid(), SIGUSR1) with a handler, from before the
call until control is back after it; futex_wake_wait, one uncontended
FUTEX_WAKE plus one FUTEX_WAIT that returns EAGAIN (the best of 64 each).
The figures come back in the restart command the benchmark's /init gives
the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "signal-bench.cpio")])
m = re.search(r"Restarting system with command 'bench signal_roundtrip=(\d+) futex_wake_wait=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("signal_roundtrip %s instructions" % m.group(1))
print("futex_wake_wait %s instructions" % m.group(2))
