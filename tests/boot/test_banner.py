"""The image boots to its version banner on every emulated SoC, whichever
way the boot loader enters it."""
import re
import unittest

from veska_boot import ENDED, EXIT_HALT, Boot, BootTestCase, boot, machines

BANNER = re.compile(r"^Veska version \d+\.\d+\.\d+ \(\S+@\S+\) \(.+\) #\d+ .+$", re.M)


class Banner(BootTestCase):
    def test_default_board(self):
        b = boot()
        self.assertRegex(b.out, BANNER)
        self.assertTrue(b.out.startswith("Veska version "), b.out)
        self.assertIn("\r\n", b.raw, "the early console sends CR before LF")
        self.assertIn(b.rc, ENDED, b.err)

    def test_every_soc(self):
        names = machines()
        self.assertGreaterEqual(len(names), 9, names)
        for m in names:
            with self.subTest(machine=m):
                b = boot(machine=m)
                self.assertRegex(b.out, BANNER)
                self.assertIn(b.rc, ENDED, b.err)

    def test_entry_at_load_address(self):
        # The loader jumps to 0x80060000: 256 zero words, then the jump.
        b = boot(extra=["-entry", "load"])
        self.assertRegex(b.out, BANNER)
        self.assertIn(b.rc, ENDED, b.err)

    def test_unknown_soc_revision_discards_output(self):
        b = boot(extra=["-soc-rev", "0x0ff0"], strict=False)
        self.assertEqual(b.out, "")
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_deterministic(self):
        a = boot(extra=["-report-icount"])
        c = boot(extra=["-report-icount"])
        self.assertEqual(a.out, c.out)
        ia = re.search(r"icount: (\d+)", a.err)
        ic = re.search(r"icount: (\d+)", c.err)
        self.assertIsNotNone(ia, a.err)
        self.assertEqual(ia.group(1), ic.group(1))


if __name__ == "__main__":
    unittest.main()
