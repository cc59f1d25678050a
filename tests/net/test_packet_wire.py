"""Packet sockets on the wire: the PB42 board's eth0 is a host tap in a
namespace of the test's own, where dnsmasq (Debian dnsmasq-base) serves
DHCP on the tap only, with a range of that namespace's addresses, and
tcpdump records what the board sends. The board's /init (packet_wire):
  - a DHCP-style client on a filtered datagram socket: it prints the
    address dnsmasq offered; tcpdump shows its DISCOVER from the board's
    MAC, 0.0.0.0:68 to 255.255.255.255:67; the frames of other kinds
    scapy sends first (the board sends its DISCOVER once their closing
    frame is in) never reach the socket, whose statistics count the offer
    alone;
  - a raw capture for every protocol gets scapy's frames with packet types
    0, 1, 2 and 3 and the sender's MAC, and the board's own frame as 4;
    with option 23 set to 1 only type 0 comes;
  - a raw send of a whole frame and a datagram send to the broadcast
    address reach tcpdump byte for byte, the datagram's header built by
    the device;
  - one send on a transmit ring of 8 marked frames: tcpdump sees all 8 in
    order, and each frame's status returns to 0;
  - a fanout group of three hashing sockets gives both directions of one
    TCP flow (scapy, addresses swapped) to the same member;
  - a version 1 receive ring of 4 blocks of 4096 (frames of 2048) gets 20
    frames in order, with the raw offsets and their address records, and
    drops none: the host sends them four at a time, each four once the
    board has read those before.
Traffic is bounded; the namespace is always removed. Skipped without the
right to make namespaces, or without dnsmasq, tcpdump or scapy."""
import os
import re
import shutil
import socket
import unittest

from netlib import PY, Board, Capture, Peer, archive, scratch, tap_namespace, why_not

TAP = "vtap0"
HOST = "10.231.7.2"
BOARD_MAC = "02:00:00:00:00:10"
DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


NOISE = r"""
import sys
from scapy.all import ARP, Ether, IP, IPv6, UDP, Raw, get_if_hwaddr, sendp
iface, board = sys.argv[1], sys.argv[2]
me = get_if_hwaddr(iface)
frames = [
    Ether(dst="ff:ff:ff:ff:ff:ff", src=me) / ARP(op=1, psrc="10.231.7.2", pdst="10.231.7.9"),
    Ether(dst=board, src=me) / IP(src="10.231.7.2", dst="10.231.7.9") / UDP(sport=67, dport=9999) / Raw(b"x" * 20),
    Ether(dst=board, src=me) / IP(src="10.231.7.2", dst="10.231.7.9") / UDP(sport=68, dport=67) / Raw(b"y" * 20),
    Ether(dst=board, src=me) / IPv6(src="fe80::1", dst="ff02::1") / UDP(sport=547, dport=68) / Raw(b"z" * 20),
    Ether(dst=board, src=me, type=0x88b5) / Raw(b"noise" * 10),
    Ether(dst=board, src=me) / IP(src="10.231.7.2", dst="10.231.7.9", proto=17, frag=3) / Raw(b"f" * 40),
    Ether(dst=board, src=me) / IP(src="10.231.7.2", dst="10.231.7.9") / UDP(sport=68, dport=6800) / Raw(b"g" * 20),
]
for f in frames:
    sendp(f, iface=iface, verbose=False)
# The closing frame: the board sends its DISCOVER once it comes.
sendp(Ether(dst=board, src=me, type=0x88b5) / Raw(b"E" + b"." * 45), iface=iface, verbose=False)
print("noise", len(frames))
"""

KINDS = r"""
import sys
from scapy.all import Ether, Raw, get_if_hwaddr, sendp
iface, board = sys.argv[1], sys.argv[2]
me = get_if_hwaddr(iface)
for dst, tag in ((board, b"H"), ("ff:ff:ff:ff:ff:ff", b"B"), ("01:00:5e:01:02:03", b"M"), ("02:33:33:33:33:33", b"O")):
    sendp(Ether(dst=dst, src=me, type=0x88b5) / Raw(tag + b"." * 45), iface=iface, verbose=False)
# The closing frame: the board's round ends when it comes.
sendp(Ether(dst=board, src=me, type=0x88b5) / Raw(b"E" + b"." * 45), iface=iface, verbose=False)
print(me)
"""

FLOW = r"""
import sys
from scapy.all import Ether, IP, TCP, UDP, get_if_hwaddr, sendp
iface, board = sys.argv[1], sys.argv[2]
me = get_if_hwaddr(iface)
for i in range(3):
    sendp(Ether(dst=board, src=me) / IP(src="10.9.0.1", dst="10.9.0.2") / TCP(sport=1111, dport=2222, seq=i), iface=iface, verbose=False)
    sendp(Ether(dst=board, src=me) / IP(src="10.9.0.2", dst="10.9.0.1") / TCP(sport=2222, dport=1111, seq=i), iface=iface, verbose=False)
# The closing datagram: the board stops reading its members when it comes.
sendp(Ether(dst=board, src=me) / IP(src="10.9.0.1", dst="10.9.0.2") / UDP(sport=9, dport=9), iface=iface, verbose=False)
print("flow")
"""

# Prints the board's frames of the capture as hex, one per line, with a
# short description.
READ = r"""
import sys
from scapy.all import rdpcap, Ether, IP, UDP, raw
for p in rdpcap(sys.argv[1]):
    if not p.haslayer(Ether) or p[Ether].src != sys.argv[2]:
        continue
    kind = "other"
    if p.haslayer(UDP) and p.haslayer(IP):
        kind = "udp:%s:%d>%s:%d" % (p[IP].src, p[UDP].sport, p[IP].dst, p[UDP].dport)
    print("%04x %s %s %s" % (p[Ether].type, p[Ether].dst, kind, raw(p).hex()))
"""


class PacketWire(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "pkt", addr=HOST + "/24",
                                why=why_not("tcpdump", scapy=True) or (None if os.path.exists(DNSMASQ) else "no dnsmasq"))
        self.ns.ip("link", "set", "lo", "up")
        self.dir = scratch(self, "veska-pkt-")

    def scapy(self, script, *args):
        r = self.ns.run(PY, "-c", script, TAP, *args, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def sequence(self):
        """20 numbered frames for the board's receive ring of 8 slots, four
        at a time: each four once the board says it has read the ones
        before, so that no burst finds the ring full."""
        s = self.ns.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x88b5))
        try:
            s.bind((TAP, 0))
            head = bytes.fromhex(BOARD_MAC.replace(":", "")) + s.getsockname()[4] + b"\x88\xb5"
            for first in range(0, 20, 4):
                if first:
                    self.assertTrue(self.wait_line(r"packet_wire: rx ring read %d\r?$" % first), self.console())
                for i in range(first, first + 4):
                    s.send(head + bytes([i]) + b"r" * 45)
        finally:
            s.close()

    def wait_line(self, pattern, timeout=240):
        return self.board.wait_for(pattern, timeout)

    def test_packet_sockets_on_the_wire(self):
        Peer(self, self.ns, DNSMASQ, "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
             "--interface=" + TAP, "--bind-interfaces", "--no-ping", "--dhcp-range=10.231.7.50,10.231.7.59,255.255.255.0,1h",
             "--dhcp-leasefile=" + os.path.join(self.dir, "leases"),
             "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid"))
        # The capture listens before the board's DISCOVER can come.
        dump = Capture(self, self.ns, TAP, path=os.path.join(self.dir, "wire.pcap"), snaplen=262144)
        self.board = Board(self.ns, archive("packet-wire.cpio"), ports=[TAP], icount=2_000_000_000_000)
        self.addCleanup(self.board.kill)

        self.assertTrue(self.wait_line(r"packet_wire: dhcp socket open 0"), self.console())
        self.scapy(NOISE, BOARD_MAC)
        offer = self.wait_line(r"packet_wire: offered (\d+\.\d+\.\d+\.\d+) from (\S+)", timeout=120)
        self.assertTrue(offer, self.console())
        self.assertRegex(offer.group(1), r"^10\.231\.7\.5\d$", "an address of dnsmasq's range")
        stats = self.wait_line(r"packet_wire: dhcp stats packets (\d+) drops (\d+)")
        self.assertEqual((stats.group(1), stats.group(2)), ("1", "0"), "the statistics count the offer alone")

        self.assertTrue(self.wait_line(r"packet_wire: capture ready 1"), self.console())
        host_mac = self.scapy(KINDS, BOARD_MAC).strip()
        self.assertTrue(self.wait_line(r"packet_wire: capture ready 2"), self.console())
        self.scapy(KINDS, BOARD_MAC)
        self.assertTrue(self.wait_line(r"packet_wire: fanout ready"), self.console())
        self.scapy(FLOW, BOARD_MAC)
        self.assertTrue(self.wait_line(r"packet_wire: rx ring ready"), self.console())
        self.sequence()
        self.assertTrue(self.wait_line(r"packet_wire: done"), self.console())
        # The board's frames of every kind: its DISCOVER, the two sends and
        # the ring's eight (no closing frame: the board would take it in).
        board = bytes.fromhex(BOARD_MAC.replace(":", ""))

        def all_in(frames):
            kinds = [f[12:14] for _, f in frames if f[6:12] == board]
            return b"\x08\x00" in kinds and kinds.count(b"\x88\xb6") >= 2 and kinds.count(b"\x88\xb7") >= 8
        dump.stop(all_in, timeout=60)
        self.board.stop(120)
        text = self.console()
        for bad in ("Kernel panic", "Oops", "WARNING:"):
            self.assertNotIn(bad, text)

        # The capture rounds.
        rounds = {1: [], 2: []}
        for m in re.finditer(r"packet_wire: round (\d) type (\d) from (\S+) len (\d+) tag (\S)", text):
            rounds[int(m.group(1))].append((int(m.group(2)), m.group(3), m.group(5)))
        want1 = {(0, host_mac, "H"), (1, host_mac, "B"), (2, host_mac, "M"), (3, host_mac, "O"), (4, BOARD_MAC, "o")}
        self.assertEqual(set(rounds[1]), want1, text[-3000:])
        self.assertEqual(rounds[2], [(0, host_mac, "H")], "with option 23 at 1 only type 0")

        # What tcpdump saw from the board.
        r = self.ns.run(PY, "-c", READ, dump.path, BOARD_MAC, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = [line.split(" ", 3) for line in r.stdout.splitlines()]
        discover = [s for s in seen if s[2] == "udp:0.0.0.0:68>255.255.255.255:67"]
        self.assertEqual(len(discover), 1, r.stdout)
        self.assertEqual(discover[0][1], "ff:ff:ff:ff:ff:ff")
        raw_frame = "ffffffffffff" + BOARD_MAC.replace(":", "") + "88b6" + bytes(range(14, 80)).hex()
        dgram_frame = "ffffffffffff" + BOARD_MAC.replace(":", "") + "88b6" + bytes(range(0xa0, 0xa0 + 50)).hex()
        frames_b6 = [s[3] for s in seen if s[0] == "88b6"]
        self.assertEqual(frames_b6, [raw_frame, dgram_frame], "the raw and datagram sends, byte for byte")
        ring = [s[3] for s in seen if s[0] == "88b7"]
        want_ring = ["ffffffffffff" + BOARD_MAC.replace(":", "") + "88b7" + bytes((i * 16 + j) & 255 for j in range(14, 64)).hex()
                     for i in range(8)]
        self.assertEqual(ring, want_ring, "the transmit ring's 8 frames in order")
        self.assertIn("packet_wire: tx ring sent 512, 8 frames back to 0", text)

        # Both directions of the flow at one member.
        members = set(re.findall(r"packet_wire: fanout member (\d) got tcp", text))
        counts = re.search(r"packet_wire: fanout counts (\d+) (\d+) (\d+)", text)
        self.assertTrue(counts, text[-2000:])
        self.assertEqual(sum(int(c) for c in counts.groups()), 6, text[-2000:])
        self.assertEqual(len(members), 1, "one member for both directions")

        # The receive ring kept up with the 20 frames, in order.
        self.assertIn("packet_wire: rx ring got 20, 20 in order, 20 offsets, 20 records, 0 dropped", text)

    def console(self):
        return self.board.console()


if __name__ == "__main__":
    unittest.main()
