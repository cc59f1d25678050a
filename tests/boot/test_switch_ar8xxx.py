"""The AR8xxx chips on the TL-WDR4300's MDIO bus 0 as the kernel finds
them: the AR8327's board record in its registers and the PHY fix-ups of
chip revisions 1, 2 and 4 in the MDIO trace, the AR8337's name and pad 0
bit 31, and the ar8xxx self-tests."""
import os
import unittest

from veska_boot import BootTestCase, boot, scratch_dir, selftests

WDR4300 = "board=TL-WDR4300"


def traced(device):
    trace = os.path.join(scratch_dir("veska-ar8xxx-"), "mdio.trace")
    b = boot(machine="ar9344", append=WDR4300, extra=["-device", device, "-trace-mdio", trace])
    with open(trace) as f:
        return b, f.read().splitlines()


def phy_writes(lines, addr):
    prefix = "mdio0 addr %d " % addr
    return [ln[len(prefix):] for ln in lines if ln.startswith(prefix) and " write " in ln]


class Ar8xxxProbe(BootTestCase):
    def test_ar8327_revisions(self):
        # Revision 1: debug registers 0x00 and 0x3d.
        b, lines = traced("ar8327,bus=mdio0,cpu=gmac0,rev=1")
        self.assertIn("switch0: Atheros AR8327 rev. 1 switch registered on ag71xx-mdio.0", b.out)
        self.assertIn("eth0: Atheros AG71xx at 0xb9000000, irq 4, mode:RGMII", b.out)
        w = phy_writes(lines, 2)
        for i in range(len(w) - 3):
            if w[i:i + 4] == ["reg 0x1d write 0x0000", "reg 0x1e write 0x02ea", "reg 0x1d write 0x003d",
                              "reg 0x1e write 0x68a0"]:
                break
        else:
            self.fail(w[:20])
        # The board record: pad 0 and the forced CPU port, the LED rules.
        for want in ("switch reg 0x00004 write 0x07600000", "switch reg 0x0007c write 0x0000007e",
                     "switch reg 0x00050 write 0xc737c737", "switch reg 0x0005c write 0x0030c300",
                     "switch reg 0x00620 write 0x000004f0", "switch reg 0x00624 write 0x007f7f7f"):
            self.assertIn(want, lines)
        # PHY ports: 0, then 0x1200.
        i = lines.index("switch reg 0x00080 write 0x00000000")
        self.assertIn("switch reg 0x00080 write 0x00001200", lines[i:])

        # Revision 2: MMD 7 register 0x3c set to 0; revision 4: MMD 3 0x800d.
        b, lines = traced("ar8327,bus=mdio0,cpu=gmac0,rev=2")
        w = phy_writes(lines, 1)
        self.assertTrue(any(w[i:i + 4] == ["reg 0xd write 0x0007", "reg 0xe write 0x003c", "reg 0xd write 0x4007",
                                           "reg 0xe write 0x0000"] for i in range(len(w))), w[:20])
        b, lines = traced("ar8327,bus=mdio0,cpu=gmac0,rev=4")
        w = phy_writes(lines, 0)
        self.assertTrue(any(w[i:i + 4] == ["reg 0xd write 0x0003", "reg 0xe write 0x800d", "reg 0xd write 0x4003",
                                           "reg 0xe write 0x803f"] for i in range(len(w))), w[:20])
        self.assertIn("reg 0x1e write 0x6000", w)

    def test_ar8337(self):
        b, lines = traced("ar8337,bus=mdio0,cpu=gmac0")
        self.assertIn("switch0: Atheros AR8337 rev. 2 switch registered on ag71xx-mdio.0", b.out)
        self.assertIn("switch reg 0x00004 write 0x87600000", lines)

    def test_no_chip_no_switch(self):
        b = boot(machine="ar9344", append=WDR4300)
        self.assertNotIn("switch registered", b.out)
        self.assertIn("no PHY found with phy_mask=00000001", b.out)

    def test_selftests(self):
        b, r = selftests("ar8xxx", machine="ar9344", append=WDR4300, icount_limit=20_000_000_000)
        self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
