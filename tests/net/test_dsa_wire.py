"""The TL-WR941ND's switch tree on the wire: an emulated 88E6060 with ports
1 and 2 on taps in namespaces of the test's own (A and B), lan1 and lan2
with addresses of their own. A and B ping the board; the CPU link's
capture, read with tcpdump -xx, shows every frame to A ending in 80 02 10
00 after padding and every frame from A in 80 01 00 00; pulling port 1's
cable takes lan1's carrier down and back. Then, with no switch on the CPU
link, scapy plays the switch: trailers naming lan1 and lan3 are taken, the
malformed ones and port 5's dropped. Traffic is bounded; every namespace
is removed."""
import os
import re
import subprocess
import tempfile
import unittest

from switch_board import EMU_NS, HERE, PY, SwitchBoardCase, ip, port_ns

A, B = "10.231.1.10", "10.231.2.10"


def tcpdump_frames(path):
    """Frames of a capture as tcpdump -xx prints them."""
    r = subprocess.run(["tcpdump", "-n", "-xx", "-r", path], capture_output=True, text=True, check=True)
    frames = []
    for line in r.stdout.splitlines():
        m = re.match(r"^\s+0x[0-9a-f]+:\s+((?:[0-9a-f]{4}\s?|[0-9a-f]{2}\s?)+)", line)
        if m:
            frames[-1] += bytes.fromhex(m.group(1).replace(" ", ""))
        else:
            frames.append(b"")
    return [f for f in frames if f]


class DsaWire(SwitchBoardCase):
    def test_ping_capture_and_carrier(self):
        cap = os.path.join(tempfile.mkdtemp(prefix="veska-dsa-"), "cpu.pcap")
        self.boot("ar9132", "TL-WR941ND", [1, 2],
                  lambda ids: "mv88e6060,id=sw0,bus=mdio0,cpu=gmac0,port1=%s,port2=%s" % (ids[1], ids[2]),
                  monitor=True, extra=["-object", "filter-dump,id=d0,netdev=sw0,file=%s" % cap],
                  addrs={1: A, 2: B})
        text = self.console()
        self.assertIn("eth0: [0]: detected a Marvell 88E6060 (B0) switch", text)
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 10.231.9.1/24"))
        self.assertIn("swctl: ifup lan1 addr=0 up=0", self.cmd("ifup lan1 10.231.1.1/24"))
        self.assertIn("swctl: ifup lan2 addr=0 up=0", self.cmd("ifup lan2 10.231.2.1/24"))
        self.assertTrue(self.wait_for(r"lan1: Link is Up", 60), self.console())
        self.assertTrue(self.wait_for(r"lan2: Link is Up", 60), self.console())
        self.assertTrue(self.ping(1, "10.231.1.1", 3), self.console())
        self.assertTrue(self.ping(2, "10.231.2.1", 3), self.console())
        # A full-sized frame each way.
        r = self.in_ns(1, "ping", "-n", "-c", "1", "-s", "1472", "-W", "2", "10.231.1.1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.monitor("info network")  # flushes the capture
        a_mac = bytes.fromhex(self.in_ns(1, "cat", "/sys/class/net/vsw1/address").stdout.strip().replace(":", ""))
        b_mac = bytes.fromhex(self.in_ns(2, "cat", "/sys/class/net/vsw2/address").stdout.strip().replace(":", ""))
        frames = tcpdump_frames(cap)
        to_a = [f for f in frames if f[:6] == a_mac]
        to_b = [f for f in frames if f[:6] == b_mac]
        from_a = [f for f in frames if f[6:12] == a_mac]
        self.assertTrue(to_a and to_b and from_a, len(frames))
        for f in to_a:
            self.assertEqual(f[-4:], b"\x80\x02\x10\x00")
            self.assertGreaterEqual(len(f), 64)
        for f in to_b:
            self.assertEqual(f[-4:], b"\x80\x04\x10\x00")
        for f in from_a:
            self.assertEqual(f[-4:], b"\x80\x01\x00\x00")
        # The ARP reply to A: 42 bytes, zero-padded to 60, then the trailer.
        arp = [f for f in to_a if f[12:14] == b"\x08\x06"]
        self.assertTrue(arp)
        self.assertEqual(len(arp[0]), 64)
        self.assertEqual(arp[0][42:60], bytes(18))
        # The echo reply to the 1472-byte ping: 1514 bytes, no padding.
        self.assertIn(1518, [len(f) for f in to_a])
        # The cable of port 1: lan1's carrier follows it.
        start = self.board.mark()
        self.monitor("set_link p1 off")
        self.assertTrue(self.wait_for(r"lan1: Link is Down", 30, start), self.console())
        start = self.board.mark()
        self.monitor("set_link p1 on")
        self.assertTrue(self.wait_for(r"lan1: Link is Up", 30, start), self.console())

    def test_bridged_ports(self):
        # One subnet behind lan1 and lan2, bridged on the board: A and B
        # reach each other through the CPU port.
        cap = os.path.join(tempfile.mkdtemp(prefix="veska-dsa-"), "cpu.pcap")
        self.boot("ar9132", "TL-WR941ND", [1, 2],
                  lambda ids: "mv88e6060,id=sw0,bus=mdio0,cpu=gmac0,port1=%s,port2=%s" % (ids[1], ids[2]),
                  addrs={1: "10.231.5.10", 2: "10.231.5.11"}, monitor=True,
                  extra=["-object", "filter-dump,id=d0,netdev=sw0,file=%s" % cap])
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 10.231.9.1/24"))
        self.assertIn("swctl: ifup lan1 addr=0 up=0", self.cmd("ifup lan1 10.231.7.1/24"))
        self.assertIn("swctl: ifup lan2 addr=0 up=0", self.cmd("ifup lan2 10.231.8.1/24"))
        self.assertIn("swctl: bridge br0 0 lan1=0 lan2=0 up=0", self.cmd("bridge br0 lan1 lan2"))
        self.assertTrue(self.wait_for(r"br0: port 2\(lan2\) entered forwarding state", 90), self.console())
        self.assertTrue(self.wait_for(r"br0: port 1\(lan1\) entered forwarding state", 90), self.console())
        ok = self.ping(1, "10.231.5.11", 3)
        self.monitor("info network")
        self.assertTrue(ok, "\n".join(f.hex() for f in tcpdump_frames(cap)) + self.monitor("info switch"))
        self.assertTrue(self.ping(2, "10.231.5.10", 3), self.console())
        # The 88E6060 offloads none of it, and says nothing of it.
        self.assertNotIn("failed to reflect master change", self.console())
        self.assertNotIn("error setting offload STP state", self.console())

    def test_received_trailers(self):
        # No switch on the CPU link: the MAC's own tap, in namespace C.
        cns = port_ns(9)
        cap = os.path.join(tempfile.mkdtemp(prefix="veska-dsa-"), "link.pcap")
        # Ports 1 and 3 are cabled (to idle ends) so that their PHYs give
        # lan1 and lan3 a carrier to answer on.
        self.boot("ar9132", "TL-WR941ND", [], lambda ids: "mv88e6060,id=sw0,bus=mdio0,port1=n1,port3=n3",
                  extra=["-netdev", "pcap,id=n1", "-netdev", "pcap,id=n3",
                         "-netdev", "tap,id=c,ifname=vswc,script=no,downscript=no", "-device", "gmac,unit=0,netdev=c",
                         "-object", "filter-dump,id=d0,netdev=c,file=%s" % cap], monitor=True,
                  pre=lambda: ip("-n", EMU_NS, "tuntap", "add", "dev", "vswc", "mode", "tap"))
        ip("netns", "add", cns)
        self.addCleanup(lambda: ip("netns", "del", cns, check=False))
        ip("-n", EMU_NS, "link", "set", "vswc", "netns", cns)
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            subprocess.run(["ip", "netns", "exec", cns, "sysctl", "-qw", key + "=1"], capture_output=True)
        ip("-n", cns, "link", "set", "vswc", "up")
        for dev, addr in (("eth0", "10.231.9.1/24"), ("lan1", "10.231.1.1/24"), ("lan3", "10.231.3.1/24")):
            self.assertIn("swctl: ifup %s addr=0 up=0" % dev, self.cmd("ifup %s %s" % (dev, addr)))
        self.assertTrue(self.wait_for(r"lan1: Link is Up", 60), self.console())
        self.assertTrue(self.wait_for(r"lan3: Link is Up", 60), self.console())
        cases = ["80031000:10.231.3.1", "80010000:10.231.1.1", "80080000:10.231.1.1", "81010000:10.231.1.1",
                 "80012000:10.231.1.1", "80051000:10.231.1.1"]
        r = subprocess.run(["ip", "netns", "exec", cns, PY, os.path.join(HERE, "dsa_peer.py"), "vswc"] + cases,
                           capture_output=True, text=True, timeout=120)
        got = dict(line.split(" ", 1) for line in r.stdout.splitlines())
        self.monitor("info network")
        seen = "\n".join(f.hex() for f in tcpdump_frames(cap))
        self.assertEqual(got, {"80031000": "reply 80081000", "80010000": "reply 80021000", "80080000": "none",
                               "81010000": "none", "80012000": "none", "80051000": "none"},
                         r.stdout + r.stderr + seen + self.console()[-2000:])


if __name__ == "__main__":
    unittest.main()
