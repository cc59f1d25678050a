"""Emulated instructions of program execution. exec_hello, from a fork in the
parent to the child's status in the parent's wait, the child executing a
static program that writes one line and exits (the best of three), is
measured from user space with the cycle counter (one count per two
instructions) and comes back in the restart command the benchmark's /init
gives the kernel. boot_to_init, from reset to the first instruction of
/init, is the emulator's count of executed instructions over that window:
the cycle counter would also count the time the boot sleeps (the serial
probe alone waits 20 ms), which is no instruction."""
import os
import re
import struct
import sys
import tempfile

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
with open(os.path.join(TARGET, "user", "exec_bench"), "rb") as f:
    entry = struct.unpack(">I", f.read(28)[24:28])[0]
with tempfile.TemporaryDirectory(prefix="veska-bench-") as d:
    prof = os.path.join(d, "profile.txt")
    b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "bench-initramfs.cpio"),
                                           "-profile", prof, "-profile-range", "boot_entry,0x%x" % entry])
    m = re.search(r"Restarting system with command 'bench boot_to_init=(\d+) exec_hello=(\d+)'", b.out)
    with open(prof) as f:
        head = re.search(r": (\d+) instructions from boot_entry up to", f.readline())
if not m or not head:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("exec_hello %s instructions" % m.group(2))
print("boot_to_init %s instructions" % head.group(1))
