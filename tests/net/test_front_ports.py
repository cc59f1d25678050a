"""The board machines' front ports: `-M ID` with one `-nic tap,...` per
front port, taken in the order `-M ID,help` lists them, on a board of each
switch kind the rows use (the built-in switch, AR8216, AR8327, RTL8366S,
RTL8366RB, RTL8367, 88E6060) and on one with two plain MAC ports. The
board runs the switch client as /init with its ports up; a frame sent on
each tap in turn must enter the switch at the listed port (its counter in
`info switch`) and reach the MAC behind it (`info network`), or, for a
MAC's own cable, reach that MAC, and nothing else may count it. The taps
sit in one namespace of the test's own, IPv6 off so the host sends nothing
of its own; each probe is one frame, resent until it is counted."""
import os
import re
import socket
import subprocess
import unittest

from netlib import Board, Namespace, wait_until
from veska_boot import EMU
from switch_board import ARCHIVE, PID, SwitchBoardCase


def front_ports(board):
    """[(N, text)] as -M ID,help lists them."""
    out = subprocess.run([EMU, "-M", board + ",help"], capture_output=True, text=True, timeout=30, check=True).stdout
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^  port=(\d+)  (.*)$", out, re.M)]


def where(text):
    """The counter a frame on the front port must move first, and the MAC
    it must reach."""
    m = re.match(r"\S+ port (\d+) \(PHY \d+\), (CPU port|straight to) gmac(\d)$", text)
    if m and m.group(2) == "CPU port":
        return ("port", int(m.group(1))), ("gmac", int(m.group(3)))
    m = m or re.match(r"gmac(\d)'s own cable", text)
    unit = int(m.group(3) if m.lastindex == 3 else m.group(1))
    return ("gmac", unit), ("gmac", unit)


class FrontPorts(SwitchBoardCase):
    def boot(self, board):
        name = re.sub(r"[^A-Za-z0-9]", "", board)
        self.ns = Namespace("fp%s" % name, self)
        self.ports = front_ports(board)
        self.assertTrue(self.ports, board)
        self.monitor_path = "/tmp/veska-fp%d-%s.mon" % (PID, name)
        # A killed emulator leaves its monitor socket behind.
        self.addCleanup(lambda: os.path.exists(self.monitor_path) and os.unlink(self.monitor_path))
        nics = []
        for n, _ in self.ports:
            self.ns.tap("fp%d" % n, up=False)
            # No port= : each takes the next front port, in the listed order.
            nics += ["-nic", "tap,ifname=fp%d,script=no,downscript=no" % n]
        self.board = Board(self.ns, ARCHIVE, machine=board, machtype=None, ethaddr=None, phy=(),
                           append="ipv6.disable_ipv6=1", icount=400_000_000_000, extra=nics, stdin=True,
                           monitor=self.monitor_path)
        self.emu = self.board.emu
        self.addCleanup(self.stop)
        self.assertTrue(self.wait_for("swctl: ready", 300), self.console())
        for n, _ in self.ports:
            self.ns.ip("link", "set", "fp%d" % n, "up")
        macs = sorted(set(where(t)[1][1] for _, t in self.ports))
        for k in range(len(macs)):
            self.cmd("ifup eth%d 10.233.%d.1/24" % (k, 40 + k))

    def send(self, n):
        """One broadcast of the test's own type out of front port n's tap."""
        s = self.ns.socket(socket.AF_PACKET, socket.SOCK_RAW)
        try:
            s.bind(("fp%d" % n, 0))
            s.send(bytes.fromhex("ffffffffffff" + "0200000000%02x" % n + "88b5" + "00" * 46))
        finally:
            s.close()

    def each_port_in_turn(self, board, expected):
        self.boot(board)
        self.assertEqual([t for _, t in self.ports], expected)
        watched = set(where(t)[0] for _, t in self.ports)
        for n, text in self.ports:
            first, reached = where(text)
            before = self.counts()
            # Resent until counted: the port's PHY may still be negotiating.
            # Each frame is waited for in the counters before the next goes.
            now = {}

            def counted():
                now.update(self.counts())
                return now[first] > before[first] and now[reached] > before[reached]

            sends = 0
            while not counted():
                self.assertLess(sends, 30, "port=%d (%s): %s -> %s" % (n, text, before, now))
                self.send(n)
                sends += 1
                wait_until(counted, 2, step=0.1)
            for other in watched - {first, reached}:
                self.assertEqual(now[other], before[other], "port=%d (%s) also reached %s" % (n, text, other))

    def test_builtin_switch(self):
        # MAC 0 on PHY 4, MAC 1 into the switch: LAN ports 1-4 into GE1,
        # PHY 4 straight to GE0.
        self.each_port_in_turn("TL-WR841N-v9", switch("builtin-switch", range(1, 5), 1) +
                               ["builtin-switch port 5 (PHY 4), straight to gmac0"])

    def test_ar8216(self):
        # MAC 0 into the switch, MAC 1 on the switch's PHY 4 for itself.
        self.each_port_in_turn("JWAP003", switch("ar8216", range(1, 5), 0) +
                               ["gmac1's own cable (PHY 4 of the ar8216)"])

    def test_ar8327(self):
        # Both MACs on the one switch: its five ports.
        self.each_port_in_turn("DAP-2695-A1", switch("ar8327", range(1, 6), 0))

    def test_rtl8366s(self):
        self.each_port_in_turn("WNDR3700", switch("rtl8366s", range(0, 4), 0) +
                               ["gmac1's own cable (PHY 4 of the rtl8366s)"])

    def test_rtl8366rb(self):
        self.each_port_in_turn("TL-WR1043ND", switch("rtl8366rb", range(0, 5), 0))

    def test_rtl8367(self):
        self.each_port_in_turn("TL-WR2543N", switch("rtl8367", range(0, 5), 0))

    def test_88e6060(self):
        # The ports the distributed switch names wan, lan1-lan4.
        self.each_port_in_turn("TL-WR941ND", switch("mv88e6060", range(0, 5), 0))

    def test_two_plain_macs(self):
        self.each_port_in_turn("OM5P-ACv2", ["gmac0's own cable (PHY 4 on mdio0)", "gmac1's own cable (PHY 1 on mdio1)"])


def switch(chip, ports, mac):
    """The listing's lines for a switch's ports."""
    first_phy = 1 if chip.startswith("ar8") or chip == "builtin-switch" else 0
    return ["%s port %d (PHY %d), CPU port gmac%d" % (chip, p, p - first_phy, mac) for p in ports]


if __name__ == "__main__":
    unittest.main()
