"""Emulated instructions of console output through the serial driver:
tty_write_64, one 64-byte write by a user program to /dev/console, from the
call to its return, by which the transmit interrupts have handed the last
byte to the UART (the best of five, measured with the cycle counter)."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "tty-bench.cpio")])
m = re.search(r"bench tty_write_64=(\d+)", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("tty_write_64 %s instructions" % m.group(1))
