"""Packet sockets on the wire: the PB42 board's eth0 is a host tap in a
namespace of the test's own, where dnsmasq (Debian dnsmasq-base) serves
DHCP on the tap only, with a range of that namespace's addresses, and
tcpdump records what the board sends. The board's /init (packet_wire):
  - a DHCP-style client on a filtered datagram socket: it prints the
    address dnsmasq offered; tcpdump shows its DISCOVER from the board's
    MAC, 0.0.0.0:68 to 255.255.255.255:67; the frames of other kinds
    scapy sends meanwhile never reach the socket, whose statistics count
    the offer alone;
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
    scapy frames in order, with the raw offsets and their address records.
Traffic is bounded; the namespace is always removed. Skipped without the
right to make namespaces, or without dnsmasq, tcpdump or scapy."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import ELF, EMU

NS = "veska-pkt-%d" % os.getpid()
TAP = "vtap0"
HOST = "10.231.7.2"
BOARD_MAC = "02:00:00:00:00:10"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "packet-wire.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, **kw)


def why_not():
    for tool in ("ip", "tcpdump", "dnsmasq"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            return "no " + tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no scapy"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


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

SEQUENCE = r"""
import sys
from scapy.all import Ether, Raw, get_if_hwaddr, sendp
iface, board = sys.argv[1], sys.argv[2]
me = get_if_hwaddr(iface)
sendp([Ether(dst=board, src=me, type=0x88b5) / Raw(bytes([i]) + b"r" * 45) for i in range(20)], iface=iface, verbose=False)
print("sequence")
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
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            in_ns("sysctl", "-qw", key + "=1")
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "addr", "add", HOST + "/24", "dev", TAP)
        ip("-n", NS, "link", "set", TAP, "up")
        ip("-n", NS, "link", "set", "lo", "up")
        self.dir = tempfile.mkdtemp(prefix="veska-pkt-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, args, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", NS, *args], stdin=subprocess.DEVNULL, **kw)
        self.addCleanup(lambda: p.poll() is None and (p.terminate(), p.wait(timeout=10)))
        return p

    def scapy(self, script, *args):
        r = in_ns(PY, "-c", script, TAP, *args, timeout=120, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def wait_line(self, pattern, timeout=240):
        deadline = time.time() + timeout
        with self.changed:
            while True:
                m = re.search(pattern, "".join(self.lines))
                if m or time.time() > deadline or self.emu.poll() is not None:
                    return m
                self.changed.wait(timeout=1)

    def test_packet_sockets_on_the_wire(self):
        dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        self.start([dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
                    "--interface=" + TAP, "--bind-interfaces", "--no-ping", "--dhcp-range=10.231.7.50,10.231.7.59,255.255.255.0,1h",
                    "--dhcp-leasefile=" + os.path.join(self.dir, "leases"),
                    "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cap = os.path.join(self.dir, "wire.pcap")
        dump = self.start(["tcpdump", "-U", "-n", "-i", TAP, "-w", cap], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
        # tcpdump says so once it captures; the board's DISCOVER must not come before.
        said = ""
        while "listening on" not in said and dump.poll() is None:
            said += dump.stderr.readline()
        self.assertIn("listening on", said)
        self.emu = self.start(
            [EMU, "-nographic", "-no-reboot", "-icount-limit", "2000000000000", "-M", "ar7161", "-kernel", ELF,
             "-initrd", ARCHIVE, "-append", "machtype=PB42 ethaddr=" + BOARD_MAC,
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP, "-device", "gmac,unit=0,netdev=t0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="latin-1")
        self.lines = []
        self.changed = threading.Condition()

        def reader():
            for line in self.emu.stdout:
                with self.changed:
                    self.lines.append(line)
                    self.changed.notify_all()
            with self.changed:
                self.changed.notify_all()

        t = threading.Thread(target=reader, daemon=True)
        t.start()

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
        self.scapy(SEQUENCE, BOARD_MAC)
        self.assertTrue(self.wait_line(r"packet_wire: done"), self.console())
        try:
            self.emu.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.emu.kill()
        t.join(timeout=10)
        time.sleep(1)
        dump.terminate()
        dump.wait(timeout=10)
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
        r = in_ns(PY, "-c", READ, cap, BOARD_MAC, text=True, timeout=120)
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
        self.assertIn("packet_wire: rx ring got 20, 20 in order, 20 offsets, 20 records", text)

    def console(self):
        return "".join(self.lines)


if __name__ == "__main__":
    unittest.main()
