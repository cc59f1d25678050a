"""Emulated instructions per 64-byte frame received on GE0 of the PB42 board
and sent back by the bounce fixture: two runs that differ only in the number
of frames the emulator replays (1,100 against 100, 20 us apart, which the
board keeps up with), the difference in executed instructions divided by
the 1,000 frames between them; and the same with the frames offered in
bursts of 16 at the same mean rate."""
import os
import re
import sys
import tempfile

from bench_profile import print_classified, print_difference
from veska_boot import SELFTEST_ELF, selftests
from ether_fixture import PB42, PHY, ETH0, PEER, write_pcap


def frames(n):
    return [ETH0 + PEER + b"\x88\xb5" + bytes((i + k) & 0xff for k in range(50)) for i in range(n)]


def run(n, d, profile=None, addresses=None, burst=1):
    src = os.path.join(d, "in%d-%d.pcap" % (n, burst))
    write_pcap(src, frames(n), gap_us=20, burst=burst)
    b, r = selftests("ag71xx", machine="ar7161", append=PB42 + " ag71xx_test=bounce",
                     extra=PHY + ["-netdev", "pcap,id=n0,in=%s" % src, "-device", "gmac,unit=0,netdev=n0",
                                  "-report-icount"] + (["-profile", profile] if profile else []) +
                     (["-profile-addresses", addresses] if addresses else []),
                     icount_limit=8_000_000_000)
    m = re.search(r"^icount: (\d+)$", b.err, re.M)
    bounced = re.search(r"ag71xx bounce: rx (\d+) tx (\d+) bounced (\d+)", b.out)
    if not m or not r.get("ag71xx.bounce") or not bounced or int(bounced.group(3)) != n:
        sys.stderr.write(b.out + b.err)
        sys.exit(1)
    return int(m.group(1))


# With --profile [TOP], the profiler's counts of the two runs are taken
# apart too: the functions that run the most a frame; with --classify as
# well, each function's work, stack frame and empty delay slots a frame.
# Naming gmac_rx_tx_packet_burst16 profiles the burst figure instead.
args = sys.argv[1:]
classify = "--classify" in args
if classify:
    args.remove("--classify")
burst_only = "gmac_rx_tx_packet_burst16" in args
if burst_only:
    args.remove("gmac_rx_tx_packet_burst16")
top = 25 if classify else 0
if args and args[0] == "--profile":
    top = int(args[1]) if len(args) > 1 and args[1].isdigit() else 25
with tempfile.TemporaryDirectory() as d:
    ps, pl = (os.path.join(d, "small.prof"), os.path.join(d, "large.prof")) if top else (None, None)
    a_small, a_large = (os.path.join(d, "small.addr"), os.path.join(d, "large.addr")) if classify else (None, None)
    # The burst figure: the same mean rate in bursts of 16 (112 and 1,136
    # frames: 1,024 between).
    if top and burst_only:
        name, n0, frames_between, burst = "gmac_rx_tx_packet_burst16", 112, 1024, 16
    else:
        name, n0, frames_between, burst = "gmac_rx_tx_packet", 100, 1000, 1
    small, large = run(n0, d, ps, a_small, burst), run(n0 + frames_between, d, pl, a_large, burst)
    print("%s %d instructions" % (name, (large - small) // frames_between))
    if not top:
        small, large = run(112, d, burst=16), run(1136, d, burst=16)
        print("gmac_rx_tx_packet_burst16 %d instructions" % ((large - small) // 1024))
    if top:
        print_difference(ps, pl, frames_between, top)
    if classify:
        print("%s: work, stack frame and empty delay slots a frame:" % name)
        print_classified(SELFTEST_ELF, a_small, a_large, frames_between, top)
