"""Emulated instructions per UDP round over "lo" within one program: a
64-byte datagram sent with send() on a connected socket and read with
recv(), and one sent with sendmsg() naming its destination and read with
recvmsg() asking for the sender, and the first between two IPv6 sockets
on ::1; each measured with the cycle counter over
256 rounds. The figures come back in the restart command the benchmark's
/init gives the kernel."""
import os
import re
import sys

import veska_boot
from veska_boot import boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
b = boot(append="lpj=1000000", extra=["-initrd", os.path.join(TARGET, "udp-bench.cpio")])
m = re.search(r"Restarting system with command 'bench udp_send_recv_64=(\d+) udp_sendmsg_recvmsg=(\d+) udp6_send_recv_64=(\d+)'", b.out)
if not m:
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("udp_send_recv_64 %s instructions" % m.group(1))
print("udp_sendmsg_recvmsg %s instructions" % m.group(2))
print("udp6_send_recv_64 %s instructions" % m.group(3))
