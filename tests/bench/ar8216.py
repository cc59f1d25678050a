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

from bench_profile import print_classified, print_difference
from veska_boot import SELFTEST_ELF, selftests
from ether_fixture import write_pcap

BOARD = bytes.fromhex("020000000010")
PEER = bytes.fromhex("0200000000aa")


def frames(n):
    return [BOARD + PEER + b"\x88\xb5" + bytes((i + k) & 0xff for k in range(50)) for i in range(n)]


def run(n, d, profile=None, addresses=None):
    src = os.path.join(d, "in%d.pcap" % n)
    write_pcap(src, frames(n), gap_us=20)
    b, r = selftests("ar8xxx.header_bounce", machine="ar9344", append="board=TL-WDR4300 ar8xxx_test=bounce",
                     extra=["-netdev", "pcap,id=n0,in=%s" % src, "-device", "ar8216,bus=mdio0,cpu=gmac0,port1=n0",
                            "-report-icount"] + (["-profile", profile] if profile else []) +
                     (["-profile-addresses", addresses] if addresses else []), icount_limit=12_000_000_000)
    m = re.search(r"^icount: (\d+)$", b.err, re.M)
    bounced = re.search(r"ar8xxx bounce: rx (\d+) tx (\d+) bounced (\d+)", b.out)
    if not m or not r.get("ar8xxx.header_bounce") or not bounced or int(bounced.group(3)) != n:
        sys.stderr.write(b.out + b.err)
        sys.exit(1)
    return int(m.group(1))


# With --profile [TOP], the profiler's counts of the two runs are taken
# apart too: the functions that run the most a frame; with --classify as
# well, each function's work, stack frame and empty delay slots a frame.
args = sys.argv[1:]
classify = "--classify" in args
if classify:
    args.remove("--classify")
top = 25 if classify else 0
if args and args[0] == "--profile":
    top = int(args[1]) if len(args) > 1 and args[1].isdigit() else 25
with tempfile.TemporaryDirectory() as d:
    ps, pl = (os.path.join(d, "small.prof"), os.path.join(d, "large.prof")) if top else (None, None)
    a_small, a_large = (os.path.join(d, "small.addr"), os.path.join(d, "large.addr")) if classify else (None, None)
    small, large = run(100, d, ps, a_small), run(1100, d, pl, a_large)
    print("ar8216_header_frame %d instructions" % ((large - small) // 1000))
    if top:
        print_difference(ps, pl, 1000, top)
    if classify:
        print("ar8216_header_frame: work, stack frame and empty delay slots a frame:")
        print_classified(SELFTEST_ELF, a_small, a_large, 1000, top)
