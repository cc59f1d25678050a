"""Emulated instructions of TCP over "lo" from one program's view: one
connection's whole life (connect, accept and both closes, until the
time-wait socket is hashed), over IPv4 and over IPv6 on ::1, and bulk transfer per KiB between two
processes (64 KiB sends, steady state). The figures come back in the
restart command the benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "tcp-bench.cpio")])
m = re.search(r"Restarting system with command 'bench tcp_connect_close=(\d+) tcp_bulk_per_kib=(\d+) tcp6_connect_close=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("tcp_connect_close %s instructions" % m.group(1))
print("tcp_bulk_per_kib %s instructions" % m.group(2))
print("tcp6_connect_close %s instructions" % m.group(3))
