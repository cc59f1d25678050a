"""Emulated instructions per frame forwarded by the PB42 board from eth0 to
eth1: IPv4/UDP frames for 10.97.1.2 (on eth1's subnet, its neighbour
resolved) replayed on eth0 at a rate the board keeps up with, and recorded
as they leave eth1. Two runs differ only in the number of frames offered
(11,000 against 1,000); the difference in executed instructions divided by
the difference in frames that left is the cost of one frame, from the
receive interrupt to the transmit descriptor's reclaim. Frames of 64 bytes
on the wire (60 before the check sequence) and of 1,514 bytes (a
1,500-byte packet), and the small ones again with an accepting hook on each
netfilter chain a forwarded packet passes. The router6_ figures are the
same over IPv6/UDP, for 2001:db8:97:1::2 on eth1's prefix: the small frame
is the smallest such frame (62 bytes, 66 on the wire), offered at the same
rate."""
import os
import re
import struct
import sys
import tempfile

from bench_profile import print_classified, print_difference
from veska_boot import SELFTEST_ELF, selftests
from ether_fixture import PB42, PHY, ETH0, PEER, write_pcap, read_pcap

SRC, DST = bytes([10, 97, 0, 2]), bytes([10, 97, 1, 2])
SRC6 = bytes.fromhex("20010db8009700000000000000000002")
DST6 = bytes.fromhex("20010db8009700010000000000000002")
NH_MAC = bytes.fromhex("0200000001bb")


def ip_checksum(h):
    s = sum(struct.unpack("!10H", h))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def frames(n, size):
    out = []
    for i in range(n):
        total = size - 14
        udp = struct.pack("!HHHH", 4000 + (i & 0xff), 5001, total - 20, 0)
        body = bytes((i + k) & 0xff for k in range(total - 28))
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, i & 0xffff, 0, 64, 17, 0, SRC, DST)
        h = h[:10] + struct.pack("!H", ip_checksum(h)) + h[12:]
        out.append(ETH0 + PEER + b"\x08\x00" + h + udp + body)
    return out


def frames6(n, size):
    out = []
    for i in range(n):
        payload = size - 14 - 40
        body = bytes((i + k) & 0xff for k in range(payload - 8))
        udp = struct.pack("!HHHH", 4000 + (i & 0xff), 5001, payload, 0) + body
        pseudo = SRC6 + DST6 + struct.pack("!IxxxB", payload, 17) + udp
        s = sum(struct.unpack("!%dH" % (len(pseudo) // 2), pseudo + b"\0" * (len(pseudo) & 1)))
        while s >> 16:
            s = (s & 0xffff) + (s >> 16)
        udp = udp[:6] + struct.pack("!H", (~s & 0xffff) or 0xffff) + udp[8:]
        h = struct.pack("!IHBB16s16s", 0x60000000, payload, 17, 64, SRC6, DST6)
        out.append(ETH0 + PEER + b"\x86\xdd" + h + udp)
    return out


def run(n, size, gap_us, nf, d, profile=None, addresses=None, burst=1, v6=False):
    src, dst = os.path.join(d, "in.pcap"), os.path.join(d, "out.pcap")
    if os.path.exists(dst):
        os.unlink(dst)
    # Within a burst the frames follow each other at GE0's gigabit line rate.
    make = frames6 if v6 else frames
    write_pcap(src, make(n, size), gap_us=gap_us, burst=burst, spacing_us=(size + 24) * 8 // 1000 + 1)
    option = "router_test=forward6" if v6 else "router_test=forward_nf" if nf else "router_test=forward"
    case = "router_bench.forward6" if v6 else "router_bench.forward"
    b, r = selftests("router_bench", machine="ar7161", append=PB42 + " " + option,
                     extra=PHY + ["-netdev", "pcap,id=n0,in=%s" % src, "-device", "gmac,unit=0,netdev=n0",
                                  "-netdev", "pcap,id=n1,out=%s" % dst, "-device", "gmac,unit=1,netdev=n1",
                                  "-report-icount"] + (["-profile", profile] if profile else []) +
                     (["-profile-addresses", addresses] if addresses else []),
                     icount_limit=8_000_000_000)
    m = re.search(r"^icount: (\d+)$", b.err, re.M)
    to = (lambda f: f[38:54] == DST6) if v6 else (lambda f: f[30:34] == DST)
    left = [f for f in read_pcap(dst) if f[:6] == NH_MAC and to(f)] if os.path.exists(dst) else []
    if not m or not r.get(case) or len(left) != n:
        sys.stderr.write(b.out + b.err + "\nframes offered %d, left %d\n" % (n, len(left)))
        sys.exit(1)
    # What left is the frame that came in, one hop on.
    want = make(1, size)[0]
    got = left[0]
    if v6 and (got[12:21] != want[12:21] or got[21] != 63 or got[22:] != want[22:]):
        sys.stderr.write("the forwarded frame differs from the one sent\n")
        sys.exit(1)
    if not v6 and (got[14:22] != want[14:22] or got[22] != 63 or got[26:] != want[26:]):
        sys.stderr.write("the forwarded frame differs from the one sent\n")
        sys.exit(1)
    return int(m.group(1)), len(left)


# name, frame size, mean gap (us), hooks, burst, IPv6: the lone-frame
# figures and the same mean rates offered in bursts of 16.
FIGURES = (("router_forward_64", 60, 20, False, 1, False), ("router_forward_1500", 1514, 200, False, 1, False),
           ("router_forward_64_nf", 60, 20, True, 1, False),
           ("router_forward_64_burst16", 60, 20, False, 16, False),
           ("router_forward_1500_burst16", 1514, 200, False, 16, False),
           ("router_forward_64_nf_burst16", 60, 20, True, 16, False),
           ("router6_forward_64", 62, 20, False, 1, True), ("router6_forward_1500", 1514, 200, False, 1, True),
           ("router6_forward_64_burst16", 62, 20, False, 16, True))


# With --profile [TOP], the profiler's counts of the two runs are taken
# apart too: the functions that run the most a frame; with --classify as
# well, each function's work, stack frame and empty delay slots a frame.
args = sys.argv[1:]
top = 0
classify = "--classify" in args
if classify:
    args.remove("--classify")
if args and args[0] == "--profile":
    args.pop(0)
    top = int(args.pop(0)) if args and args[0].isdigit() else 25
elif classify:
    top = 25
for name, size, gap, nf, burst, v6 in FIGURES:
    if args and name not in args:
        continue
    with tempfile.TemporaryDirectory() as d:
        ps, pl = (os.path.join(d, "small.prof"), os.path.join(d, "large.prof")) if top else (None, None)
        a_small, a_large = (os.path.join(d, "small.addr"), os.path.join(d, "large.addr")) if classify else (None, None)
        # Whole bursts: 1,008 and 11,008 frames, 10,000 between them.
        n0 = 1000 if burst == 1 else 1008
        (small, s_left), (large, l_left) = (run(n0, size, gap, nf, d, ps, a_small, burst, v6),
                                            run(n0 + 10000, size, gap, nf, d, pl, a_large, burst, v6))
        frames_left = l_left - s_left
        print("%s %d instructions" % (name, (large - small) // frames_left))
        if top:
            print_difference(ps, pl, frames_left, top)
        if classify:
            print("%s: work, stack frame and empty delay slots a frame:" % name)
            print_classified(SELFTEST_ELF, a_small, a_large, frames_left, top)
