"""Tagged frames between the host and PB42's VLAN devices: eth0 is a host
TAP device in a namespace of the test's own, with no address. The board's
/init (vlan_peer) makes eth0.5 (tag priority 3 for buffer priority 0),
eth0.8 (an address of its own) and the 802.1ad device eth0.7. A peer
script (vlan_frames.py) on the TAP sends tagged ARP and ICMP requests and
checks the tagged answers, their protocol, id and priority; a frame tagged
6 finds no device and gets no answer. tcpdump -e decodes the tags. Then a
relay (vlan_relay.py) plays a host VLAN device on a TAP device of its own, and the
host's ping and a 1 MiB nc transfer reach eth0.5, whose sink reports the
SHA-256. Traffic is bounded; the namespace is always removed."""
import hashlib
import os
import shutil
import unittest

from netlib import Capture, archive, boot, scapy_run, tap_namespace, vlan_relay, why_not

TAP = "vtap0"
BOARD_MAC = bytes.fromhex("020000000010")


def board_tags(frames):
    """(TPID, VID, priority) of the board's tagged frames."""
    out = set()
    for _, f in frames:
        if f[6:12] == BOARD_MAC and f[12:14] in (b"\x81\x00", b"\x88\xa8"):
            tci = int.from_bytes(f[14:16], "big")
            out.add((int.from_bytes(f[12:14], "big"), tci & 0xfff, tci >> 13))
    return out


class VlanWire(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "vlan", addr=None, why=why_not())

    def test_tagged_frames(self):
        board = boot(self, self.ns, archive("vlan-wire.cpio"), "vlan_peer: ready|set-up failed", ports=[TAP],
                     icount=200_000_000_000)
        self.assertIn("vlan_peer: ready", board.console(), board.console())

        dump = Capture(self, self.ns, TAP) if shutil.which("tcpdump") else None
        r = scapy_run(self.ns, "vlan_frames.py", TAP, timeout=180)
        dumped = ""
        if dump:
            # The peer has its answers: the frames it saw are in the capture.
            dump.stop(lambda fr: {(0x8100, 5, 3), (0x88a8, 7, 0)} <= board_tags(fr), timeout=30)
            dumped = "\n".join(dump.text("-e", "-nn"))

        # The host's own stack on VLAN 5 through the relay: ping, then 1 MiB by nc.
        nc_out = ping = None
        if shutil.which("nc") and shutil.which("ping"):
            relay = vlan_relay(self, self.ns, "vv0", TAP, 5)
            self.ns.ip("link", "set", "vv0", "mtu", "1496")
            self.ns.address("vv0", "10.231.5.2/24")
            ping = self.ns.run("ping", "-n", "-c", "3", "-i", "0.3", "-W", "5", "10.231.5.1", timeout=60)
            blob = bytes((i * 131 + (i >> 9)) & 0xff for i in range(1 << 20))
            nc_out = self.ns.run("nc", "-N", "-w", "20", "10.231.5.1", "9", input=blob, text=False, timeout=120)
            want = "vlan_peer: received %d bytes sha256 %s" % (len(blob), hashlib.sha256(blob).hexdigest())
            board.wait_text(want, 60)
            relay.end()
        board.kill()
        text = board.console()
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, dumped, text)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
        self.assertIn("vlan 6: nothing answers", r.stdout)
        if dump:
            sent = [l for l in dumped.splitlines() if l.split()[1:2] == ["02:00:00:00:00:10"]]
            self.assertTrue(any("vlan 5, p 3" in l for l in sent), dumped)
            self.assertTrue(any("ethertype 802.1Q-QinQ (0x88a8)" in l and "vlan 7, p 0" in l for l in sent), dumped)
        if ping is not None:
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr + text)
            self.assertIn("3 packets transmitted, 3 received", ping.stdout)
            self.assertEqual(nc_out.returncode, 0, nc_out.stderr)
            self.assertIn(want, text, text)
        board.assert_clean(self, ("Kernel panic", "Oops"))


if __name__ == "__main__":
    unittest.main()
