"""Emulated instructions of an open, a read and a close of /proc/self/stat
by a user program, measured with the cycle counter (one count per two
instructions), the best of 32. The figure comes back in the restart command
the benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "proc-bench.cpio")])
m = re.search(r"Restarting system with command 'bench proc_stat_read=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("proc_stat_read %s instructions" % m.group(1))
