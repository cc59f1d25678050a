"""The SoC's built-in switch as the kernel finds it: the chip versions the
probe takes and refuses, the PHY id check, the paged register access and
the PHY register in the MDIO trace, the TL-WR841N v8's swapped PHYs, and the
builtin_switch and switch_core self-tests on the TL-WDR3500."""
import os
import re
import unittest

from veska_boot import BootTestCase, boot, scratch_dir, selftests

WDR3500 = "board=TL-WDR3500"


class BuiltinSwitchProbe(BootTestCase):
    def test_versions_and_phy_id(self):
        b = boot(machine="ar9344", append=WDR3500)
        self.assertIn("ag71xx_mdio: Found an AR934X built-in switch", b.out)
        self.assertIn("eth0: Atheros AG71xx at 0xba000000, irq 5, mode:GMII", b.out)
        self.assertIn("ag71xx ag71xx.0: connected to PHY at ag71xx-mdio.1:04 [uid=004dd041", b.out)

        b = boot(machine="ar9344", append=WDR3500, extra=["-device", "builtin-switch,version=1"])
        self.assertIn("ag71xx_mdio: Found an AR7240/AR9330 built-in switch", b.out)

        for setting, message in (("version=3", "ag71xx_mdio: unsupported chip, ctrl=00000300"),
                                 ("phy-id=0xd043", "ag71xx_mdio: unknown phy id '004d:d043'")):
            b = boot(machine="ar9344", append=WDR3500, extra=["-device", "builtin-switch," + setting])
            self.assertIn(message, b.out)
            # MAC 1 is not registered; MAC 0 still is.
            self.assertNotIn("at 0xba000000", b.out)
            self.assertIn("at 0xb9000000", b.out)

    def test_elsewhere_refused(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-device", "builtin-switch"])
        self.assertEqual(b.rc, 1)
        self.assertIn("this machine has no built-in switch", b.err)

    def test_swapped_phys_give_mac0_phy_0(self):
        b = boot(machine="ar9344", append="board=TL-WR841N-v8")
        self.assertIn("ag71xx_mdio: Found an AR934X built-in switch", b.out)
        self.assertIn("ag71xx ag71xx.0: connected to PHY at ag71xx-mdio.1:00 [uid=004dd041", b.out)


class BuiltinSwitchSelftests(BootTestCase):
    def test_selftests_and_the_mdio_trace(self):
        trace = os.path.join(scratch_dir("veska-sw-"), "mdio.trace")
        b, r = selftests("builtin_switch,switch_core", machine="ar9344", append=WDR3500,
                         extra=["-trace-mdio", trace], icount_limit=20_000_000_000)
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 11)
        with open(trace) as f:
            text = f.read()
        self.assertIn("switch reg 0x20084 read", text)
        # The bus cycles alone (the switch's own lines come between them).
        lines = [ln for ln in text.splitlines() if ln.startswith("mdio1 ")]
        # A read of PHY 4 register 1: page 0, then the high half of 0x98
        # (0xc881) before its low half.
        want = ["mdio1 addr 31 reg 0x10 write 0x0000", "mdio1 addr 18 reg 0xd write 0xc881",
                "mdio1 addr 18 reg 0xc write 0x0000"]
        self.assertTrue(any(lines[i:i + 3] == want for i in range(len(lines))), "\n".join(lines[:80]))
        # 0x20084: page 0x100, PHY 0x12, registers 2 then 3.
        want = ["mdio1 addr 31 reg 0x10 write 0x0100", "mdio1 addr 18 reg 0x2 read",
                "mdio1 addr 18 reg 0x3 read"]
        self.assertTrue(any(lines[i] == want[0] and lines[i + 1].startswith(want[1]) and
                            lines[i + 2].startswith(want[2]) for i in range(len(lines) - 2)))
        # Addresses above 4 make no cycle.
        self.assertFalse(any(re.match(r"mdio1 addr 18 reg 0xd write 0xc8a", ln) for ln in lines))


if __name__ == "__main__":
    unittest.main()
