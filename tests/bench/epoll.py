"""Emulated instructions of epoll_wait returning the one ready item of an
instance watching eight pipes (level-triggered, timeout 0), measured with
the cycle counter (one count per two instructions), the best of 64. The
figure comes back in the restart command the benchmark's /init gives the
kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "epoll-bench.cpio")])
m = re.search(r"Restarting system with command 'bench epoll_wait_ready=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("epoll_wait_ready %s instructions" % m.group(1))
