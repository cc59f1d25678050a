"""Emulated instructions of a System V message between two processes:
sysv_msg_roundtrip, half of a 64-byte message bounced over two queues, so
one msgsnd and the msgrcv of the other process with the switches between
(the best of 64), measured with the cycle counter (one count per two
instructions). The figure comes back in the restart command the
benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "ipc-bench.cpio")])
m = re.search(r"Restarting system with command 'bench sysv_msg_roundtrip=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("sysv_msg_roundtrip %s instructions" % m.group(1))
