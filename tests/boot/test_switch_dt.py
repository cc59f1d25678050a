"""The Realtek switches from a device tree: the test board's tree with an
RTL8366S, an RTL8367 and an RTL8366RB node on GPIO lines ("gpio-sda",
"gpio-sck", the RTL8367's "realtek,extif0"/"realtek,extif1" cells), booted
with the emulated chips on those lines."""
import os
import subprocess
import tempfile
import unittest

from veska_boot import BootTestCase, boot

HERE = os.path.dirname(os.path.abspath(__file__))
EXTIF0 = "<1 0 1 1 1 1 1 1 2>"


def switch_dtb(extif1=None, rb_sck=False):
    with open(os.path.join(HERE, "dt", "board.dts")) as f:
        dts = f.read()
    dts = dts.replace('gpio@18040000 {\n\t\t\t\tcompatible = "qca,ar9340-gpio";',
                      'gpio: gpio@18040000 {\n\t\t\t\tcompatible = "qca,ar9340-gpio";\n'
                      '\t\t\t\tgpio-controller;\n\t\t\t\t#gpio-cells = <2>;')
    nodes = ('\trtl8366s {\n\t\tcompatible = "realtek,rtl8366s";\n'
             '\t\tgpio-sda = <&gpio 16 0>;\n\t\tgpio-sck = <&gpio 17 0>;\n\t};\n'
             '\trtl8367 {\n\t\tcompatible = "realtek,rtl8367";\n'
             '\t\tgpio-sda = <&gpio 14 0>;\n\t\tgpio-sck = <&gpio 15 0>;\n'
             '\t\trealtek,extif0 = %s;\n%s\t};\n'
             '\trtl8366rb {\n\t\tcompatible = "rtl8366rb";\n\t\tgpio-sda = <&gpio 18 0>;\n%s\t};\n') % (
                 EXTIF0, "\t\trealtek,extif1 = %s;\n" % extif1 if extif1 else "",
                 "\t\tgpio-sck = <&gpio 19 0>;\n" if rb_sck else "")
    dts = dts.rstrip()
    assert dts.endswith("};")
    dts = dts[:-2] + nodes + "};\n"
    d = tempfile.mkdtemp(prefix="veska-switch-dt-")
    dtb = os.path.join(d, "switch.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"], input=dts.encode(), check=True)
    return dtb


def run(dtb, *devices):
    extra = ["-dtb", dtb]
    for d in devices:
        extra += ["-device", d]
    return boot(machine="ar9344", extra=extra, icount_limit=2_000_000_000)


class SwitchesFromTheTree(BootTestCase):
    def test_nodes_probe_and_refuse(self):
        b = run(switch_dtb(extif1="<1 0 1 1 1 1 1 1>"), "rtl8366s,sda=16,sck=17", "rtl8367,sda=14,sck=15")
        for line in ("Realtek RTL8366S ethernet switch driver version 0.2.2",
                     "rtl8366s rtl8366s: using GPIO pins 16 (SDA) and 17 (SCK)",
                     "rtl8366s rtl8366s: RTL8366 ver. 0 chip found", "libphy: rtl8366s: probed",
                     "rtl8367 rtl8367: RTL8367R ver. 0 chip found",
                     "rtl8367 rtl8367: realtek,extif1 property is invalid",
                     "rtl8367 rtl8367: chip setup failed, err=-22",
                     "rtl8366rb rtl8366rb: gpios missing in devictree"):
            self.assertIn(line, b.out)
        self.assertNotIn("Oops", b.out)

    def test_valid_interfaces_and_failing_chips(self):
        b = run(switch_dtb(rb_sck=True), "rtl8366s,sda=16,sck=17,reset-stuck=on", "rtl8367,sda=14,sck=15",
                "rtl8366rb,sda=18,sck=19,chip-id=0x1234")
        self.assertIn("libphy: rtl8367: probed", b.out)
        self.assertIn("rtl8366s rtl8366s: Timeout waiting for the switch to reset", b.out)
        self.assertIn("rtl8366rb rtl8366rb: unknown chip id (1234)", b.out)
        self.assertIn("rtl8366rb rtl8366rb: chip detection failed, err=-19", b.out)
        self.assertNotIn("Oops", b.out)


if __name__ == "__main__":
    unittest.main()
