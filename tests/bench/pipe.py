"""Emulated instructions per one-byte round trip between two processes over
two pipes (a write and a read on each side and the switches between them),
measured with the cycle counter over 256 round trips. The figure comes back
in the restart command the benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "pipe-bench.cpio")])
m = re.search(r"Restarting system with command 'bench pipe_pingpong=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("pipe_pingpong %s instructions" % m.group(1))
