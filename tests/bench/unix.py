"""Emulated instructions per one-byte round trip between two processes
over a local stream socket pair (a write and a read on each side and the
switches between them), and per 64-byte datagram sent and received by one
process over a local datagram pair, each measured with the cycle counter
over 256 rounds. The figures come back in the restart command the
benchmark's /init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "unix-bench.cpio")])
m = re.search(r"Restarting system with command 'bench unix_stream_pingpong=(\d+) unix_dgram_send_recv=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("unix_stream_pingpong %s instructions" % m.group(1))
print("unix_dgram_send_recv %s instructions" % m.group(2))
