"""tools/board-snapshot, the before/after comparison of the board rows: what
it normalises (and what it must keep), and that two snapshots of one build
are identical, which is what makes a diff between two builds mean a change
of behaviour."""
import filecmp
import importlib.machinery
import os
import subprocess
import sys
import types
import unittest

from veska_boot import ELF, EMU, SELFTEST_ELF, BootTestCase, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "board-snapshot")


def load_tool():
    mod = types.ModuleType("board_snapshot")
    mod.__file__ = TOOL
    importlib.machinery.SourceFileLoader("board_snapshot", TOOL).exec_module(mod)
    return mod


class Normalising(unittest.TestCase):
    def setUp(self):
        self.tool = load_tool()

    def test_image_facts_go_board_facts_stay(self):
        raw = (b"[    0.000000] Veska version 0.1.0 (root@vm) (clang) #1 Wed Dec 30 19:30:06 UTC 2026\r\n"
               b"[    0.000000] Memory: 27768K/32768K available (3372K kernel code, 81K rwdata)\r\n"
               b"[    0.000000] Initial ramdisk at: 0x8048d000 (116224 bytes)\r\n"
               b"[    0.100000] Freeing unused kernel memory: 172K (8041d000 - 80448000)\r\n"
               b"[    0.200000] m25p80 spi0.0: found m25p80, expected m25p80 at 0x9f020000\r\n")
        self.assertEqual(self.tool.clean(raw).splitlines(), [
            "Veska version 0.1.0 (root@vm) (clang) #BUILD",
            "Memory: SIZES",
            "Initial ramdisk at: 0xADDR (116224 bytes)",
            "Freeing unused kernel memory: SIZE",
            # A board's own address is no image fact.
            "m25p80 spi0.0: found m25p80, expected m25p80 at 0x9f020000",
        ])

    def test_random_addresses_only(self):
        known = self.tool.known_prefixes("mac@0xbfff0000=00:03:7f:80:0d:10")
        raw = (b"eth: ag71xx.0 eth0 00:03:7f:80:0d:10\n"    # stored: kept
               b"eth: ag71xx.1 eth1 46:55:fa:9a:b7:67\n"    # drawn: masked
               b"eth: ag71xx.1 eth1 02:03:7f:80:0d:10\n"    # the stored one marked local: kept
               b"wlan 01:00:5e:00:00:01\n")                 # multicast: kept
        self.assertEqual(self.tool.clean(raw, known).splitlines(), [
            "eth: ag71xx.0 eth0 00:03:7f:80:0d:10", "eth: ag71xx.1 eth1 random",
            "eth: ag71xx.1 eth1 02:03:7f:80:0d:10", "wlan 01:00:5e:00:00:01"])
        # Without a known address every locally administered one is drawn.
        self.assertIn("random", self.tool.clean(b"02:03:7f:80:0d:10\n"))

    def test_pin_changes_drop_only_the_time(self):
        d = scratch_dir("veska-snapshot-trace-")
        path = os.path.join(d, "t")
        with open(path, "w") as f:
            f.write("534981797 gpio1 0 soc\n1760800400 gpio1 1 soc\n")
        self.assertEqual(self.tool.pin_changes(path), "gpio1 0 soc\ngpio1 1 soc\n")


class Snapshot(BootTestCase):
    def test_two_snapshots_of_one_build_are_identical(self):
        build = scratch_dir("veska-snapshot-build-")
        for name, target in (("veska-emu", EMU), ("veska.elf", ELF), ("veska-selftest.elf", SELFTEST_ELF)):
            os.symlink(os.path.abspath(target), os.path.join(build, name))
        # The facts program is found beside the image's real path.
        rows = "AP121,TL-WR741ND,AP136-010"
        outs = []
        for run in range(2):
            out = scratch_dir("veska-snapshot-%d-" % run)
            p = subprocess.run([sys.executable, TOOL, "--build", build, "--only", rows, "--jobs", "3", out],
                               capture_output=True, text=True, timeout=600)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            outs.append(out)
        names = sorted(os.listdir(outs[0]))
        self.assertEqual(names, sorted(os.listdir(outs[1])))
        for row in rows.split(","):
            for kind in ("log", "facts", "trace", "records", "mkflash"):
                self.assertIn("%s.%s" % (row, kind), names)
            with open(os.path.join(outs[0], row + ".facts")) as f:
                self.assertIn("machine: ", f.read())
            with open(os.path.join(outs[0], row + ".records")) as f:
                self.assertIn("board_records.", f.read())
        # AP136-010's GE1 has no address of its own: drawn, so masked.
        with open(os.path.join(outs[0], "AP136-010.facts")) as f:
            self.assertIn("ag71xx.1 eth1 random", f.read())
        _, mismatch, errors = filecmp.cmpfiles(outs[0], outs[1], names, shallow=False)
        self.assertEqual((mismatch, errors), ([], []))


if __name__ == "__main__":
    unittest.main()
