"""The TL-WR941ND's switch tree on an emulated 88E6060 or 88E6063: the probe
messages and the chips' identifiers, the set-up as the MDIO trace shows it,
a reset that never completes, and the dsa self-tests on the board (slave
devices, trailers both ways, slave operations, the 88E6063's link poll), and the switchdev self-tests with test devices."""
import os
import re
import shutil
import subprocess
import unittest

from veska_boot import ELF, BootTestCase, scratch_dir, selftests

HERE = os.path.dirname(os.path.abspath(__file__))
MKFLASH = os.path.join(HERE, "..", "..", "tools", "mkflash")
USER = os.path.join(os.path.dirname(os.path.realpath(ELF)), "user")

BOARD = "machtype=TL-WR941ND"


def board(chip, settings="", suite="dsa", extra=(), trace=None):
    args = ["-device", "%s,id=sw0,bus=mdio0,cpu=gmac0%s" % (chip, settings)] + list(extra)
    if trace:
        args += ["-trace-mdio", trace]
    return selftests(suite, machine="ar9132", append=BOARD, extra=args, icount_limit=12_000_000_000, timeout=300)


def bus_lines(trace):
    with open(trace) as f:
        return [ln.strip() for ln in f if ln.startswith("mdio0 ")]


def contains_in_order(lines, want):
    it = iter(lines)
    return all(any(w == ln for ln in it) for w in want)


class Probe(BootTestCase):
    def test_88e6060_set_up_and_self_tests(self):
        trace = os.path.join(scratch_dir("veska-dsa-"), "mdio.trace")
        b, r = board("mv88e6060", trace=trace)
        self.assertSelftestsPass(b, r)
        self.assertNotIn("SKIP", [ln for ln in b.lines() if ln.endswith("dsa.slaves_of_the_tree") or "dsa.slaves_of_the_tree #" in ln][0])
        self.assertEqual(b.out.count("Distributed Switch Architecture driver version 0.1"), 1)
        self.assertIn("eth0: [0]: detected a Marvell 88E6060 (B0) switch", b.out)
        lines = bus_lines(trace)
        want = []
        for p in range(6):
            want += ["mdio0 addr %d reg 0x4 read 0x0003" % (8 + p), "mdio0 addr %d reg 0x4 write 0x0000" % (8 + p)]
        want += ["mdio0 addr 15 reg 0xa write 0xa130", "mdio0 addr 15 reg 0x0 read 0x0000",
                 "mdio0 addr 15 reg 0x0 read 0x0800", "mdio0 addr 15 reg 0x4 write 0x0400",
                 "mdio0 addr 15 reg 0xa write 0x2130"]
        for p in range(6):
            cpu = p == 5
            want += ["mdio0 addr %d reg 0x4 write 0x%04x" % (8 + p, 0x4103 if cpu else 3),
                     "mdio0 addr %d reg 0x6 write 0x%04x" % (8 + p, (p << 12) | (0x1f if cpu else 0x20)),
                     "mdio0 addr %d reg 0xb write 0x%04x" % (8 + p, 1 << p)]
        self.assertTrue(contains_in_order(lines, want), "\n".join(lines))
        # The master's address in the globals: (b0 << 9) | b1, then b2:b3, b4:b5.
        mac = bytes.fromhex(re.search(r"dsa: master address ([0-9a-f:]{17})", b.out).group(1).replace(":", ""))
        writes = [ln for ln in lines if re.match(r"mdio0 addr 15 reg 0x[123] write", ln)]
        self.assertEqual(writes, ["mdio0 addr 15 reg 0x1 write 0x%04x" % (((mac[0] << 9) | mac[1]) & 0xffff),
                                  "mdio0 addr 15 reg 0x2 write 0x%04x" % (mac[2] << 8 | mac[3]),
                                  "mdio0 addr 15 reg 0x3 write 0x%04x" % (mac[4] << 8 | mac[5])])
        # The slave bus probes the front ports only: no cycle at addresses
        # 5-7 after the switch's set-up.
        after = lines[lines.index(want[-1]):]
        self.assertFalse([ln for ln in after if re.match(r"mdio0 addr [567] reg 0x[23] read", ln)])

    def test_identifiers(self):
        for rev, name in (("0x0600", "Marvell 88E6060 (A0)"), ("0x0602", "Marvell 88E6060 (B0)"),
                          ("0x0605", "Marvell 88E6060")):
            with self.subTest(rev=rev):
                b, r = board("mv88e6060", ",rev=" + rev, suite="dsa.slaves_of_the_tree")
                self.assertSelftestsPass(b, r)
                self.assertIn("eth0: [0]: detected a %s switch" % name, b.out)
        b, r = board("mv88e6060", ",rev=0x0610", suite="dsa.slaves_of_the_tree")
        self.assertIn("eth0: [0]: could not detect attached switch", b.out)
        self.assertIn("eth0: [0]: couldn't create dsa switch instance (error -22)", b.out)
        self.assertIn("# SKIP", [ln for ln in b.lines() if ln.endswith("dsa.slaves_of_the_tree") or "dsa.slaves_of_the_tree #" in ln][0])
        self.assertNotRegex(b.out, r"lan1|detected a")

    def test_reset_that_never_completes(self):
        for chip in ("mv88e6060", "mv88e6063"):
            with self.subTest(chip=chip):
                b, r = board(chip, ",reset-stuck=on", suite="dsa.slaves_of_the_tree")
                self.assertIn("eth0: [0]: couldn't create dsa switch instance (error -145)", b.out)
                m = re.search(r"^\[ *(\d+\.\d+)\] .*detected a", b.raw, re.M)
                n = re.search(r"^\[ *(\d+\.\d+)\] .*error -145", b.raw, re.M)
                self.assertTrue(m and n, b.out)
                self.assertGreaterEqual(float(n.group(1)) - float(m.group(1)), 0.95)

    def test_88e6063_set_up_and_link_poll(self):
        trace = os.path.join(scratch_dir("veska-dsa63-"), "mdio.trace")
        # Port 1 is cabled, its cable pulled 4.5 s (at 400 MHz) into the run.
        b, r = board("mv88e6063", ",port1=A", extra=["-netdev", "pcap,id=A", "-at", "1800000000,set_link A off"],
                     trace=trace)
        self.assertSelftestsPass(b, r)
        self.assertIn("eth0: [0]: detected a Marvell 88E6063 switch", b.out)
        self.assertIn("lan1: link up, 100 Mb/s, full duplex, flow control disabled", b.out)
        self.assertIn("lan1: link down", b.out)
        self.assertNotIn("SKIP", [ln for ln in b.lines() if re.match(r"^(not )?ok \d+ - dsa.link_poll_drives_carrier", ln)][0])
        lines = bus_lines(trace)
        want = ["mdio0 addr 31 reg 0xa write 0xa130", "mdio0 addr 31 reg 0x0 read 0x8000",
                "mdio0 addr 31 reg 0x0 read 0x0000", "mdio0 addr 31 reg 0x4 write 0x0800",
                "mdio0 addr 31 reg 0xa write 0x2130", "mdio0 addr 29 reg 0x4 write 0x4103",
                "mdio0 addr 30 reg 0x4 write 0x0003"]
        self.assertTrue(contains_in_order(lines, want), "\n".join(lines))
        # The MAC's first word: (b0 << 8) | b1.
        mac = bytes.fromhex(re.search(r"dsa: master address ([0-9a-f:]{17})", b.out).group(1).replace(":", ""))
        first = [ln for ln in lines if ln.startswith("mdio0 addr 31 reg 0x1 write")]
        self.assertEqual(first, ["mdio0 addr 31 reg 0x1 write 0x%04x" % (mac[0] << 8 | mac[1])])

    def test_flow_control_in_the_poll(self):
        b, r = board("mv88e6063", ",port1=A,flow=on", suite="dsa.link_poll_drives_carrier",
                     extra=["-netdev", "pcap,id=A", "-at", "1800000000,set_link A off"])
        self.assertSelftestsPass(b, r)
        self.assertIn("lan1: link up, 100 Mb/s, full duplex, flow control enabled", b.out)


class SwitchOffload(BootTestCase):
    def test_switchdev_self_tests(self):
        b, r = selftests("switchdev", machine="ar9132", timeout=300)
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 7)
        # The commit warnings name the layer's source, as reports are matched.
        self.assertIn("swd", b.out)
        self.assertIn("net/switchdev/switchdev", b.out)


class BoardMachine(BootTestCase):
    def test_board_machine_record_and_tree(self):
        # The board machine from its own flash image: the switch record the
        # set-up registers, and the tree the emulated 88E6060 gives.
        d = scratch_dir("veska-dsa-board-")
        root = os.path.join(d, "root")
        for sub in ("etc", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(root, sub))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(root, "etc", "preinit"))
        image = os.path.join(d, "flash.bin")
        p = subprocess.run([MKFLASH, image, "--board", "TL-WR941ND", "--rootfs", root], capture_output=True,
                           text=True, check=True)
        stored = dict(line.split("=", 1) for line in p.stdout.splitlines() if "=" in line)
        b, r = selftests("board_records.switch_tree_record,dsa.slaves_of_the_tree", machine="TL-WR941ND",
                         extra=["-drive", "file=%s,if=mtd,format=raw,snapshot=on" % image])
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 2)
        self.assertFalse([ln for ln in b.lines() if "# SKIP" in ln and "ok " in ln], b.out)
        self.assertIn("dsa: master address %s" % stored["mac@0xbf01fc00"], b.out)


if __name__ == "__main__":
    unittest.main()
