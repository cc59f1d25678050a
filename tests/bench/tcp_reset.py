"""Emulated instructions of a SYN to a closed port, answered with a reset:
the PB42 board (tcp_probe as /init, eth0 10.231.1.1/24) gets SYNs on GE0
from the pcap back end, after an ARP request that teaches it the peer's
address; the emulator's profiler counts from each entry to the IPv4
receive handler up to the reset reaching the device queue. Two runs that
differ only in the number of SYNs (220 against 20) give the figure as the
difference over the 200 SYNs between them, so the run's other IPv4 packet
(the closing "quit" and its answer) cancels out."""
import os
import re
import struct
import sys
import tempfile

from bench_profile import print_classified, print_difference
from veska_boot import ELF, boot

ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "tcp-probe.cpio")
ETH0 = bytes.fromhex("020000000010")
PEER_MAC = bytes.fromhex("0200000000aa")
BOARD = bytes([10, 231, 1, 1])
PEER = bytes([10, 231, 1, 2])


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def ipv4(proto, payload, ident):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, 64, proto, 0, PEER, BOARD)
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload


def syn(sport):
    th = struct.pack("!HHIIBBHHH", sport, 9999, 1000 + sport, 0, 5 << 4, 0x02, 29200, 0, 0)
    pseudo = PEER + BOARD + struct.pack("!BBH", 0, 6, len(th))
    th = th[:16] + struct.pack("!H", csum(pseudo + th)) + th[18:]
    return ETH0 + PEER_MAC + b"\x08\x00" + ipv4(6, th, sport)


def quit_datagram():
    body = b"quit"
    uh = struct.pack("!HHHH", 40000, 7010, 8 + len(body), 0) + body
    return ETH0 + PEER_MAC + b"\x08\x00" + ipv4(17, uh, 1)


def arp_request():
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, PEER_MAC, PEER, b"\0" * 6, BOARD)
    return b"\xff" * 6 + PEER_MAC + b"\x08\x06" + arp + b"\0" * 18


def write_pcap(path, frames, start_us=2_000_000, gap_us=500):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            t = start_us + i * gap_us
            f.write(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(fr), len(fr)))
            f.write(fr)


def run(n, d):
    src = os.path.join(d, "syn%d.pcap" % n)
    out = os.path.join(d, "out%d.pcap" % n)
    prof = os.path.join(d, "prof%d.txt" % n)
    addresses = ["-profile-addresses", os.path.join(d, "addr%d.txt" % n)] if classify else []
    write_pcap(src, [arp_request()] + [syn(20000 + i) for i in range(n)] + [quit_datagram()])
    b = boot(ELF, machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
             extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
                    "-netdev", "pcap,id=n0,in=%s,out=%s" % (src, out), "-device", "gmac,unit=0,netdev=n0",
                    "-profile", prof, "-profile-range", "ip_receive,dev_queue_xmit"] + addresses,
             icount_limit=20_000_000_000, timeout=600)
    resets = 0
    if os.path.exists(out):
        data = open(out, "rb").read()
        pos = 24
        while pos < len(data):
            incl = struct.unpack("<IIII", data[pos:pos + 16])[2]
            fr = data[pos + 16:pos + 16 + incl]
            if len(fr) >= 54 and fr[12:14] == b"\x08\x00" and fr[23] == 6 and fr[47] & 0x04:
                resets += 1
            pos += 16 + incl
    text = open(prof).read() if os.path.exists(prof) else ""
    m = re.search(r"^# veska-emu profile of .*: (\d+) instructions", text, re.M)
    if not m or resets != n or "tcp_probe: \"quit\"" not in b.out:
        sys.stderr.write("%d SYNs, %d resets\n%s%s" % (n, resets, b.out, b.err))
        sys.exit(1)
    return int(m.group(1))


# With --profile [TOP] the two runs' profiles are taken apart too: the
# functions that run the most a reset; with --classify as well, each
# function's work, stack frame and empty delay slots a reset.
args = sys.argv[1:]
classify = "--classify" in args
if classify:
    args.remove("--classify")
top = 25 if classify else 0
if args[:1] == ["--profile"]:
    top = int(args[1]) if len(args) > 1 else 25
with tempfile.TemporaryDirectory() as d:
    small, large = run(20, d), run(220, d)
    print("tcp_rst_closed_port %d instructions" % ((large - small) // 200))
    if top:
        print_difference(os.path.join(d, "prof20.txt"), os.path.join(d, "prof220.txt"), 200, top)
    if classify:
        print("tcp_rst_closed_port: work, stack frame and empty delay slots a reset:")
        print_classified(ELF, os.path.join(d, "addr20.txt"), os.path.join(d, "addr220.txt"), 200, top)
