"""Emulated instructions per 64-byte netlink round trip between two
processes over the user-socket protocol (a send and a receive on each side
and the switches between them), and per netlink socket made and closed,
each measured with the cycle counter over 256 rounds. The figures come back
in the restart command the benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "socket-bench.cpio")])
m = re.search(r"Restarting system with command 'bench netlink_user_pingpong=(\d+) socket_create_close=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("netlink_user_pingpong %s instructions" % m.group(1))
print("socket_create_close %s instructions" % m.group(2))
