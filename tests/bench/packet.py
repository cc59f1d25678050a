"""Emulated instructions of packet sockets, measured with the cycle counter
by the packet_bench self-tests on PB42: packet_ring_rx_frame, one 64-byte
frame from the packet handler into a version 1 ring slot (write-back and
status included), averaged over the 1,000 frames the emulator replays into
eth0's GMAC; packet_recv_64, one 64-byte frame from a raw socket's packet
handler through the receive call, averaged over 1,000 frames."""
import os
import re
import sys
import tempfile

from veska_boot import selftests
from ether_fixture import PB42, PHY, ETH0, PEER, write_pcap

with tempfile.TemporaryDirectory() as d:
    src = os.path.join(d, "in.pcap")
    frames = [ETH0 + PEER + b"\x88\xb5" + bytes((i + k) & 0xff for k in range(50)) for i in range(1000)]
    write_pcap(src, frames, start_us=3_000_000, gap_us=20)
    b, r = selftests("packet_bench", machine="ar7161", append=PB42 + " packet_bench=run",
                     extra=PHY + ["-netdev", "pcap,id=n0,in=%s" % src, "-device", "gmac,unit=0,netdev=n0"],
                     icount_limit=8_000_000_000)
ring = re.search(r"packet bench: ring_rx_frame (\d+)", b.out)
recv = re.search(r"packet bench: recv_64 (\d+)", b.out)
if not ring or not recv or not r.get("packet_bench.ring_rx") or not r.get("packet_bench.recv_64"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print("packet_ring_rx_frame %s instructions" % ring.group(1))
print("packet_recv_64 %s instructions" % recv.group(1))
