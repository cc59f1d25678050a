"""TL-WR2543N's RTL8367 on GPIO lines 1 and 6: the chip's set-up as the
management bus shows it, the table chosen by revision, PHY data and mode,
the failing variants, the switch client's view, and traffic between its
ports' hosts and the board."""
import os
import re
import tempfile
import unittest

from switch_board import BOARD, SwitchBoardCase, host_ip

DEVICE = "rtl8367,sda=1,sck=6,cpu=gmac0"


def smi_frames(path):
    """The complete frames of the trace: [("write", reg, value), ...]."""
    frames = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) == 5 and w[1] == "smi0" and w[2] in ("read", "write"):
                frames.append((w[2], int(w[3], 16), int(w[4], 16)))
    return frames


class Rtl8367(SwitchBoardCase):
    def start(self, extra="", ports=(0, 1)):
        self.trace = os.path.join(tempfile.mkdtemp(prefix="veska-rtl8367-"), "gpio.trace")
        self.boot("ar7242", "TL-WR2543N", list(ports),
                  lambda ids: DEVICE + extra + "".join(",port%d=%s" % (n, i) for n, i in sorted(ids.items())),
                  extra=["-gpio-trace", self.trace], monitor=True)

    def set_ok(self, line):
        out = self.cmd(line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))

    def test_setup_on_the_bus_and_switching(self):
        self.start()
        con = self.console()
        self.assertIn("rtl8367 rtl8367: RTL8367R ver. 0 chip found", con)
        writes = [(r, v) for op, r, v in smi_frames(self.trace) if op == "write"]
        regs = [r for r, _ in writes]
        # The debug word, the revision-0 mode-1 table's rows, external
        # interface 0 in mode 1, then the closing set-up writes.
        first = regs.index(0x13c2)
        self.assertEqual(writes[first], (0x13c2, 0x0249))
        table = [(0x133f, 0x0030), (0x133e, 0x000e), (0x221f, 0x0000), (0x2215, 0x1006), (0x221f, 0x0005),
                 (0x2200, 0x00c6), (0x221f, 0x0007), (0x221e, 0x0048)]
        self.assertEqual(writes[first + 1:first + 1 + len(table)], table)
        rest = writes[first + 1 + len(table):]
        order = [r for r, _ in rest]
        self.assertEqual(rest[0], (0x1303, 0x0367))
        self.assertEqual(rest[1], (0x1304, 0x7777))
        mode = [v for r, v in rest if r == 0x1305][0]
        self.assertEqual(mode & 7, 1)
        self.assertEqual([v for r, v in rest if r == 0x1310][0] & 0x10f7, 0x1076)
        self.assertEqual([v for r, v in rest if r == 0x1306][0] & 0xf, 0x8)
        tail = [0x1200, 0x07a9] + [0x000e + 0x20 * p for p in range(10)] + [0x1b24, 0x1b03, 0x1b00, 0x1b02, 0x1b03]
        start = order.index(0x1200)
        self.assertEqual(order[start:start + len(tail)], tail)
        self.assertIn((0x07a9, 0x3ff), rest)
        self.assertIn((0x1b00, 0x1472), rest)

        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(1000Mbps/Full duplex\)", 60), self.console())
        out = self.cmd("dump")
        self.assertTrue(any(re.search(r'alias=rtl8367 name="RTL8367" vlans=4096 ports=10 cpu=9', o) for o in out),
                        out)
        self.assertTrue(self.ping(0, BOARD), self.monitor("info switch"))
        self.assertFalse(self.ping(0, host_ip(1), count=1))
        self.assertIn("swctl: | VLAN 10: Ports: '0123456789', members=03ff, untag=03ff, fid=0",
                      self.cmd("get vlan 1 10 info"))
        self.assertIn("swctl: get info err=-22", self.cmd("get vlan 1 32 info"))
        self.cmd("get vlan 1 31 info")
        self.set_ok("set port 1 3 pvid 31")
        self.assertIn("swctl: pvid = 31", self.cmd("get port 1 3 pvid"))
        for v in range(4):
            self.set_ok("set global 1 max_length %d" % v)
            self.assertIn("swctl: max_length = %d" % v, self.cmd("get global 1 max_length"))
        self.assertTrue(self.cmd("set global 1 max_length 4")[-1].endswith("err=-22"))
        self.set_ok("set port 1 9 reset_mib")
        out = self.cmd("get port 1 0 mib")
        self.assertEqual(len([o for o in out if re.match(r"swctl: \| \S+ +: \d+$", o)]), 36, out)
        # VLAN 1 with ports 0, 1 and the CPU: the hosts meet.
        self.set_ok("set vlan 1 1 ports 0 1 9")
        self.in_ns(0, "ip", "neigh", "flush", "dev", "vsw0")
        self.assertTrue(self.ping(0, host_ip(1)))
        # The trace is complete once the machine has stopped.
        self.emu.stdin.write("quit\n")
        self.emu.stdin.flush()
        self.emu.wait(timeout=60)
        self.assertIn(("write", 0x1006, 0x0008), smi_frames(self.trace))

    def check_fails(self, extra, *messages):
        self.start(extra, ports=(0,))
        con = self.console()
        for m in messages:
            self.assertIn(m, con)
        self.assertIn("ag71xx ag71xx.0: unable to find MII bus on device 'rtl8367'", con)

    def test_unknown_revision(self):
        self.check_fails(",rev=2", "rtl8367 rtl8367: unknow rlvid 2", "chip setup failed, err=-19")

    def test_unknown_mode(self):
        self.check_fails(",mode=3", "rtl8367 rtl8367: rtl8367_init_regs0: unknow mode 3", "chip setup failed, err=-19")

    def test_unknown_phy_data(self):
        self.check_fails(",rev=1,phy-data=0x1234", "rtl8367 rtl8367: unknow phy data 1234",
                         "chip setup failed, err=-19")

    def test_reset_that_never_ends(self):
        self.check_fails(",reset-stuck=on", "rtl8367 rtl8367: chip reset timed out", "chip setup failed, err=-145")

    def test_other_chip_and_revision_one(self):
        self.start(",chip-id=0x3671,rev=1,phy-data=0x2104", ports=(0,))
        self.assertIn("rtl8367 rtl8367: RTL8367M ver. 0 chip found", self.console())
        writes = [(r, v) for op, r, v in smi_frames(self.trace) if op == "write"]
        i = writes.index((0x13c2, 0x0249))
        # PHY 0 page 5 register 5 through the PHY command, then the table.
        self.assertIn((0x1f03, 0x3ffe), writes[i:])
        j = writes.index((0x1b24, 0x0000), i)
        self.assertEqual(writes[j:j + 4], [(0x1b24, 0), (0x1b25, 0), (0x1b26, 0), (0x1b27, 0)])

    def test_busy_phy_command(self):
        self.start(",phy-busy=on", ports=(0,))
        con = self.console()
        self.assertEqual(con.count("phy write timed out") + con.count("phy read timed out"), 1, con)


if __name__ == "__main__":
    unittest.main()
