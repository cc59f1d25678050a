"""Emulated instructions per multicast packet forwarded from eth0 to eth1
through an (S,G) entry: the PB42 board (the multicast routing daemon as
/init, entry 10.231.1.2 -> 239.5.5.5 from VIF 0 to VIF 1 installed at start)
gets UDP datagrams to the group on GE0 from the pcap back end and sends
them out of GE1 into another capture; the emulator's profiler counts from
each entry to the IPv4 receive handler up to the copy reaching the device
queue. Two runs that differ only in the number of datagrams (1,020 against
20) give the figure as the difference over the 1,000 between them, so the
closing "quit" datagram cancels out. With --profile [TOP] the two runs'
counts are taken apart too: the functions that run the most a datagram."""
import os
import re
import struct
import sys
import tempfile

from bench_profile import print_classified, print_difference
from veska_boot import ELF, boot
from ether_fixture import ETH0, PEER as PEER_MAC, read_pcap, write_pcap

ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "mroute.cpio")
GROUP_MAC = bytes.fromhex("01005e050505")
BOARD = bytes([10, 231, 1, 1])
PEER = bytes([10, 231, 1, 2])
GROUP = bytes([239, 5, 5, 5])


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def udp(dst_mac, dst, dport, body, ident, ttl):
    uh = struct.pack("!HHHH", 40000, dport, 8 + len(body), 0) + body
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(uh), ident, 0, ttl, 17, 0, PEER, dst)
    return dst_mac + PEER_MAC + b"\x08\x00" + h[:10] + struct.pack("!H", csum(h)) + h[12:] + uh


def forwarded(path):
    if not os.path.exists(path):
        return 0
    return sum(1 for fr in read_pcap(path) if fr[:6] == GROUP_MAC and fr[12:14] == b"\x08\x00" and fr[22] == 7)


def run(n, d):
    src = os.path.join(d, "mc%d.pcap" % n)
    out = os.path.join(d, "out%d.pcap" % n)
    prof = os.path.join(d, "prof%d.txt" % n)
    addresses = ["-profile-addresses", os.path.join(d, "addr%d.txt" % n)] if classify else []
    frames = [udp(GROUP_MAC, GROUP, 5000, b"x" * 64, i + 1, 8) for i in range(n)]
    write_pcap(src, frames + [udp(ETH0, BOARD, 7777, b"quit", 1, 64)], start_us=4_000_000, gap_us=500)
    b = boot(ELF, machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10 bench",
             extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
                    "-netdev", "pcap,id=n0,in=%s" % src, "-device", "gmac,unit=0,netdev=n0",
                    "-netdev", "pcap,id=n1,out=%s" % out, "-device", "gmac,unit=1,netdev=n1",
                    "-profile", prof, "-profile-range", "ip_receive,dev_queue_xmit"] + addresses,
             icount_limit=20_000_000_000, timeout=600)
    text = open(prof).read() if os.path.exists(prof) else ""
    m = re.search(r"^# veska-emu profile of .*: (\d+) instructions", text, re.M)
    sent = forwarded(out)
    if not m or sent != n or "mroute_daemon: quit" not in b.out:
        sys.stderr.write("%d datagrams, %d forwarded\n%s%s" % (n, sent, b.out, b.err))
        sys.exit(1)
    return int(m.group(1))


args = sys.argv[1:]
classify = "--classify" in args  # each function's work, stack frame and empty delay slots too
if classify:
    args.remove("--classify")
top = 25 if classify else 0
if args and args[0] == "--profile":
    top = int(args[1]) if len(args) > 1 else 25
with tempfile.TemporaryDirectory() as d:
    small, large = run(20, d), run(1020, d)
    print("ipmr_forward_packet %d instructions" % ((large - small) // 1000))
    if top:
        print_difference(os.path.join(d, "prof20.txt"), os.path.join(d, "prof1020.txt"), 1000, top)
    if classify:
        print("ipmr_forward_packet: work, stack frame and empty delay slots a datagram:")
        print_classified(ELF, os.path.join(d, "addr20.txt"), os.path.join(d, "addr1020.txt"), 1000, top)
