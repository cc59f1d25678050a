"""The SoC's identity from its revision register and its clock rates from the
PLL registers, on every emulated machine and on revision and PLL values set
by hand."""
import re
import unittest

from veska_boot import ENDED, EXIT_HALT, BootTestCase, boot, machines, selftests

# Machine: (description, CPU, DDR, AHB, reference) as the kernel prints them.
MACHINES = {
    "ar7130": ("Atheros AR7130 rev 2", "320.000", "160.000", "80.000", "40.000"),
    "ar7141": ("Atheros AR7141 rev 2", "320.000", "160.000", "80.000", "40.000"),
    "ar7161": ("Atheros AR7161 rev 2", "320.000", "160.000", "80.000", "40.000"),
    "ar7240": ("Atheros AR7240 rev 0", "400.000", "200.000", "100.000", "40.000"),
    "ar7241": ("Atheros AR7241 rev 1", "400.000", "200.000", "100.000", "40.000"),
    "ar7242": ("Atheros AR7242 rev 1", "400.000", "200.000", "100.000", "40.000"),
    "ar9130": ("Atheros AR9130 rev 0", "400.000", "200.000", "100.000", "5.000"),
    "ar9132": ("Atheros AR9132 rev 2", "400.000", "200.000", "100.000", "5.000"),
    "ar9330": ("Atheros AR9330 rev 1", "400.000", "400.000", "200.000", "25.000"),
    "ar9331": ("Atheros AR9331 rev 1", "400.000", "400.000", "200.000", "25.000"),
    "ar9341": ("Atheros AR9341 rev 2", "560.000", "400.000", "200.000", "40.000"),
    "ar9342": ("Atheros AR9342 rev 2", "560.000", "400.000", "200.000", "40.000"),
    "ar9344": ("Atheros AR9344 rev 2", "560.000", "400.000", "200.000", "40.000"),
    "qca9533": ("Qualcomm Atheros QCA9533 ver 2 rev 0", "650.000", "400.000", "200.000", "25.000"),
    "qca9556": ("Qualcomm Atheros QCA9556 ver 1 rev 0", "720.000", "600.000", "200.000", "40.000"),
    "qca9558": ("Qualcomm Atheros QCA9558 ver 1 rev 0", "720.000", "600.000", "200.000", "40.000"),
    "tp9343": ("Qualcomm Atheros TP9343 rev 1", "775.000", "650.000", "216.666", "25.000"),
    "qca9563": ("Qualcomm Atheros QCA956X ver 1 rev 1", "775.000", "650.000", "216.666", "25.000"),
}


def soc_line(b):
    m = re.search(r"^SoC: (.*)$", b.out, re.M)
    return m.group(1) if m else None


def clocks(b):
    m = re.search(r"^Clocks: CPU:(\S+)MHz, DDR:(\S+)MHz, AHB:(\S+)MHz, Ref:(\S+)MHz$", b.out, re.M)
    return m.groups() if m else None


class Soc(BootTestCase):
    def test_every_machine(self):
        self.assertEqual(sorted(machines()), sorted(MACHINES))
        for m, (desc, *rates) in MACHINES.items():
            with self.subTest(machine=m):
                b = boot(machine=m)
                self.assertEqual(soc_line(b), desc, b.out)
                self.assertEqual(clocks(b), tuple(rates), b.out)
                self.assertIn(b.rc, ENDED, b.err)

    def test_revision_register_forms(self):
        cases = [
            # Unknown minor numbers of the two families that encode the chip
            # there: no type, and the boot goes on.
            ("ar7161", "0xa3", "Atheros AR???? rev 0"),
            ("ar9132", "0xbe", "Atheros AR???? rev 3"),
            ("ar7161", "0xa5", "Atheros AR7141 rev 1"),
            ("qca9533", "0x0140", "Qualcomm Atheros QCA9533 ver 1 rev 0"),
            ("qca9533", "0x0163", "Qualcomm Atheros QCA9533 ver 2 rev 3"),
            ("ar9344", "0x212f", "Atheros AR9344 rev 15"),
            ("qca9563", "0x1151", "Qualcomm Atheros QCA956X ver 1 rev 1"),
            ("tp9343", "0x0151", "Qualcomm Atheros TP9343 rev 1"),
        ]
        for m, rev, desc in cases:
            with self.subTest(rev=rev):
                b = boot(machine=m, extra=["-soc-rev", rev])
                self.assertEqual(soc_line(b), desc, b.out)
                self.assertIn(b.rc, ENDED, b.err)

    def test_unknown_revision_stops(self):
        # The early console knows no UART for such an id and drops every
        # character, the panic text included: the stop shows as a halt
        # with no output, long before a normal boot would have ended.
        ref = boot(machine="ar9344", extra=["-report-icount"])
        normal = int(re.search(r"icount: (\d+)", ref.err).group(1))
        for rev in ("0x0170", "0x3120", "0x0000"):
            with self.subTest(rev=rev):
                b = boot(machine="ar9344", extra=["-soc-rev", rev, "-report-icount"])
                self.assertEqual(b.out, "")
                self.assertEqual(b.rc, EXIT_HALT, b.err)
                self.assertLess(int(re.search(r"icount: (\d+)", b.err).group(1)), normal)

    def test_pll_words_set_by_hand(self):
        cases = [
            # AR933x with the PLL bypassed: every rate is the reference.
            ("ar9331", ["-reg", "0x18050008=0x4"], ("25.000", "25.000", "25.000", "25.000")),
            ("ar9331", ["-reg", "0x18050008=0x4", "-reg", "0x180600ac=0x1"], ("40.000",) * 4),
            # QCA955x with control bit 20: the CPU runs from the DDR PLL.
            ("qca9558", ["-reg", "0x18050008=0x01110000"], ("600.000", "600.000", "200.000", "40.000")),
            # The worked examples, on another member of each family.
            ("ar7130", ["-reg", "0x18050000=0x00140038"], ("320.000", "160.000", "80.000", "40.000")),
            ("ar7242", ["-reg", "0x18050000=0x00480414"], ("400.000", "200.000", "100.000", "40.000")),
            # A 25 MHz strap on AR934x.
            ("ar9344", ["-reg", "0x180600b0=0x0"], ("350.000", "250.000", "125.000", "25.000")),
        ]
        for m, extra, rates in cases:
            with self.subTest(machine=m, extra=extra):
                b = boot(machine=m, extra=extra)
                self.assertEqual(clocks(b), rates, b.out)

    def test_platform_services(self):
        for m in ("ar7161", "ar9331", "ar9344", "qca9558", "qca9563"):
            with self.subTest(machine=m):
                b, r = selftests("soc", machine=m)
                self.assertSelftestsPass(b, r)
                desc, cpu = MACHINES[m][0], MACHINES[m][1]
                line = re.search(r"^# soc type=\d+ revision=\d+ counter=(\d+) desc=(.*)$", b.out, re.M)
                self.assertIsNotNone(line, b.out)
                self.assertEqual(line.group(2), desc)
                # The CPU counter runs at half the CPU clock.
                self.assertEqual(int(line.group(1)), int(float(cpu) * 1e6) // 2)


if __name__ == "__main__":
    unittest.main()
