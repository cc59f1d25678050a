"""PHYs on a bit-banged MDIO bus: the device-tree board's "virtual,mdio-gpio"
node on two SoC GPIO lines, the emulator decoding the frames on those lines
for its PHY models (`-device mdio-gpio`), and the PHY drivers reading their
device-tree properties: "micrel,led-mode" 4 on a KSZ8041 is refused at
binding; when a self-test sets the PHYs up, a KSZ9021's "rxc-skew-ps"
reaches its extended register, and 20 bytes of "marvell,reg-init" on an
88E1111 apply one group where 12 apply none (as -trace-mdio shows the bus
cycles)."""
import os
import re
import subprocess
import unittest

from veska_boot import SELFTEST_ELF, BootTestCase, boot, image_with_cmdline, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_DTS = os.path.join(HERE, "dt", "board.dts")
MDC, MDIO = 19, 20
# With a tree the command line is its "bootargs"; the self-test image gets
# the same words in its own buffer.
CMDLINE = "machtype=DTB lpj=1000000 selftest=mdio_gpio_dt"


def dtb(phys):
    """The board with a phandle on its GPIO block and the bus node."""
    with open(BOARD_DTS) as f:
        src = f.read()
    src = src.replace("gpio@18040000 {", "gpio: gpio@18040000 {\n\t\t\t\tgpio-controller;\n\t\t\t\t#gpio-cells = <2>;", 1)
    node = ("mdio {\n\tcompatible = \"virtual,mdio-gpio\";\n\t#address-cells = <1>;\n\t#size-cells = <0>;\n"
            "\tgpios = <&gpio %d 0>, <&gpio %d 0>;\n%s\n};\n" % (MDC, MDIO, phys))
    src = src.replace("\tahb {", node + "\n\tahb {", 1)
    src = re.sub(r'bootargs = "[^"]*";', 'bootargs = "%s";' % CMDLINE, src)
    d = scratch_dir("veska-mdio-gpio-")
    dts, out = os.path.join(d, "board.dts"), os.path.join(d, "board.dtb")
    with open(dts, "w") as f:
        f.write(src)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, dts], check=True)
    return out, d


class MdioGpio(BootTestCase):
    @classmethod
    def setUpClass(cls):
        phys = """
	phy@3 { reg = <3>; micrel,led-mode = <4>; };
	phy@5 { reg = <5>; rxc-skew-ps = <1400>; };
	phy@6 { reg = <6>; marvell,reg-init = <0 0x10 0 0x0068 0xdead>; };
	phy@7 { reg = <7>; marvell,reg-init = <0 0x10 0>; };
"""
        path, d = dtb(phys)
        cls.trace = os.path.join(d, "mdio.trace")
        devices = ["-device", "mdio-gpio,mdc=%d,mdio=%d" % (MDC, MDIO),
                   "-device", "phy,bus=mdio-gpio,addr=3,id=0x00221513,vendor=micrel",
                   "-device", "phy,bus=mdio-gpio,addr=5,id=0x00221611,vendor=micrel",
                   "-device", "phy,bus=mdio-gpio,addr=6,id=0x01410cc2,vendor=marvell",
                   "-device", "phy,bus=mdio-gpio,addr=7,id=0x01410cc2,vendor=marvell"]
        cls.b = boot(image_with_cmdline(CMDLINE, SELFTEST_ELF), extra=["-dtb", path, "-trace-mdio", cls.trace] + devices)
        cls.r = {}
        for line in cls.b.lines():
            m = re.match(r"^(not )?ok \d+ - (\S+)", line)
            if m:
                cls.r[m.group(2)] = m.group(1) is None
        with open(cls.trace) as f:
            cls.cycles = f.read().splitlines()

    def test_bus_and_drivers(self):
        out = self.b.out
        self.assertIn("libphy: GPIO Bitbanged MDIO: probed", out)
        self.assertIn("invalid led mode: 0x04", out)
        # Every PHY was identified over the GPIO lines.
        for addr in (3, 5, 6, 7):
            self.assertIn("mdio-gpio addr %d reg 0x2 read" % addr, "\n".join(self.cycles))

    def test_device_tree_properties_reach_the_chips(self):
        # The self-test sets every PHY up as an attach would: the drivers'
        # set-up writes go over the GPIO lines.
        self.assertSelftestsPass(self.b, self.r)
        self.assertTrue(self.r.get("mdio_gpio_dt.phys_set_up_over_gpio_lines"), self.b.out[-2000:])
        cycles = "\n".join(self.cycles)
        # KSZ9021: register 0x104 read first (one of four properties), then
        # written with bits 12-15 set to 1400 / 200 = 7.
        self.assertIn("mdio-gpio addr 5 reg 0xb write 0x0104", cycles)
        writes = re.findall(r"mdio-gpio addr 5 reg 0xc write 0x([0-9a-f]{4})", cycles)
        self.assertEqual(len(writes), 1, cycles)
        self.assertEqual(int(writes[0], 16) >> 12, 7)
        self.assertIn("mdio-gpio addr 5 reg 0xb write 0x8104", cycles)
        # 88E1111: 20 bytes of "marvell,reg-init" apply their one group,
        # 12 bytes apply none.
        self.assertIn("mdio-gpio addr 6 reg 0x10 write 0x0068", cycles)
        self.assertNotIn("mdio-gpio addr 7 reg 0x10 write 0x0068", cycles)

if __name__ == "__main__":
    unittest.main()
