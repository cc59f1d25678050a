"""Emulated instructions of program execution, measured from user space with
the cycle counter (one count per two instructions): exec_hello, from a fork
in the parent to the child's status in the parent's wait, the child
executing a static program that writes one line and exits (the best of
three); boot_to_init, from reset to the start of /init's main. The figures
come back in the restart command the benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "bench-initramfs.cpio")])
m = re.search(r"Restarting system with command 'bench boot_to_init=(\d+) exec_hello=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("exec_hello %s instructions" % m.group(2))
print("boot_to_init %s instructions" % m.group(1))
