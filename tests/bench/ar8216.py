"""Emulated instructions per 64-byte frame received on the TL-WDR4300's eth0
through an emulated AR8216 in VLAN mode (the two-byte header both ways) and
sent back by the bounce fixture, measured as gmac_rx_tx_packet is: two runs
that differ only in the number of frames replayed on switch port 1 (1,100
against 100, 20 us apart), the difference in executed instructions divided
by the 1,000 frames between them."""
import os
import re
import sys
import tempfile

from veska_boot import selftests
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)) + "/../boot")
from test_ether import write_pcap  # noqa: E402

BOARD = bytes.fromhex("020000000010")
PEER = bytes.fromhex("0200000000aa")


def frames(n):
    return [BOARD + PEER + b"\x88\xb5" + bytes((i + k) & 0xff for k in range(50)) for i in range(n)]


def run(n, d):
    src = os.path.join(d, "in%d.pcap" % n)
    write_pcap(src, frames(n), gap_us=20)
    b, r = selftests("ar8xxx.header_bounce", machine="ar9344", append="board=TL-WDR4300 ar8xxx_test=bounce",
                     extra=["-netdev", "pcap,id=n0,in=%s" % src, "-device", "ar8216,bus=mdio0,cpu=gmac0,port1=n0",
                            "-report-icount"], icount_limit=12_000_000_000)
    m = re.search(r"^icount: (\d+)$", b.err, re.M)
    bounced = re.search(r"ar8xxx bounce: rx (\d+) tx (\d+) bounced (\d+)", b.out)
    if not m or not r.get("ar8xxx.header_bounce") or not bounced or int(bounced.group(3)) != n:
        sys.stderr.write(b.out + b.err)
        sys.exit(1)
    return int(m.group(1))


with tempfile.TemporaryDirectory() as d:
    small, large = run(100, d), run(1100, d)
print("ar8216_header_frame %d instructions" % ((large - small) // 1000))
