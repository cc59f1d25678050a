"""The AR8xxx chips on the TL-WDR4300's MDIO bus 0 as the kernel finds
them: the AR8327's board record in its registers and the PHY fix-ups of
chip revisions 1, 2 and 4 in the MDIO trace, the AR8337's name and pad 0
bit 31, and the ar8xxx self-tests."""
import os
import re
import subprocess
import unittest

from veska_boot import ELF, BootTestCase, boot, image_with_cmdline, scratch_dir, selftests

HERE = os.path.dirname(os.path.abspath(__file__))
MDC, MDIO = 19, 20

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

    def test_device_tree_register_values(self):
        # A device-tree board with a bit-banged MDIO bus and the switch's
        # register values on the PHY node at address 0.
        cmdline = "machtype=DTB lpj=1000000"
        with open(os.path.join(HERE, "dt", "board.dts")) as f:
            src = f.read()
        src = src.replace("gpio@18040000 {", "gpio: gpio@18040000 {\n\t\t\t\tgpio-controller;\n"
                          "\t\t\t\t#gpio-cells = <2>;", 1)
        node = ("mdio {\n\tcompatible = \"virtual,mdio-gpio\";\n\t#address-cells = <1>;\n\t#size-cells = <0>;\n"
                "\tgpios = <&gpio %d 0>, <&gpio %d 0>;\n"
                "\tphy@0 { reg = <0>; qca,ar8327-initvals = <0x04 0x07600000 0x7c 0x7e 0x10 0x40000080 "
                "0x94 0x5e 0x624 0x007f7f7f>; };\n};\n" % (MDC, MDIO))
        src = src.replace("\tahb {", node + "\n\tahb {", 1)
        src = re.sub(r'bootargs = "[^"]*";', 'bootargs = "%s";' % cmdline, src)
        d = scratch_dir("veska-ar8327-dt-")
        dts, dtb, trace = (os.path.join(d, n) for n in ("board.dts", "board.dtb", "mdio.trace"))
        with open(dts, "w") as f:
            f.write(src)
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)
        b = boot(image_with_cmdline(cmdline, ELF), icount_limit=20_000_000_000,
                 extra=["-dtb", dtb, "-trace-mdio", trace, "-device", "mdio-gpio,mdc=%d,mdio=%d" % (MDC, MDIO),
                        "-device", "ar8327,bus=mdio-gpio"])
        self.assertIn("Atheros AR8327 rev. 2 switch registered on", b.out)
        with open(trace) as f:
            regs = [ln for ln in f.read().splitlines() if ln.startswith("switch reg ") and " write " in ln]
        # The pairs in order, the port words kept for the port set-up.
        self.assertEqual(regs[:3], ["switch reg 0x00004 write 0x07600000", "switch reg 0x00010 write 0x40000080",
                                    "switch reg 0x00624 write 0x007f7f7f"])
        self.assertIn("switch reg 0x0007c write 0x0000007e", regs[3:])
        self.assertIn("switch reg 0x00094 write 0x0000005e", regs[3:])

    def test_selftests(self):
        b, r = selftests("ar8xxx", machine="ar9344", append=WDR4300, icount_limit=20_000_000_000)
        self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
