"""The GPIO I2C bus from a device tree, on the emulator's two-wire bus of
SoC lines 5 and 6 with a 24c02 EEPROM, a second one that stretches the
clock, and a PCF8575 expander: the probe's message, SMBus transfers to the
EEPROM, the clock-stretching timeout, the expander's latch and inputs and
its interrupt through SoC line 7, LEDs on SoC and expander lines, all
checked against the pin trace; and a user program over /sys on the same
board."""
import os
import re
import unittest

from dt_fixture import compile_board
import veska_boot
from veska_boot import EXIT_HALT, SELFTEST_ELF, BootTestCase, boot, image_with_cmdline, selftests, scratch_dir

ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(veska_boot.ELF)), "i2c.cpio")

GPIO_NODE = ('gpio@18040000 {\n\t\t\t\tcompatible = "qca,ar9340-gpio";',
             'soc_gpio: gpio@18040000 {\n\t\t\t\tcompatible = "qca,ar9340-gpio";\n'
             '\t\t\t\tgpio-controller;\n\t\t\t\t#gpio-cells = <2>;')
I2C_NODE = ('\tahb {', '''\ti2c {
\t\tcompatible = "i2c-gpio";
\t\tgpios = <&soc_gpio 5 0>, <&soc_gpio 6 0>;
\t\t#address-cells = <1>;
\t\t#size-cells = <0>;

\t\teeprom@50 {
\t\t\tcompatible = "atmel,24c02";
\t\t\treg = <0x50>;
\t\t};

\t\texp: gpio@20 {
\t\t\tcompatible = "nxp,pcf8575";
\t\t\treg = <0x20>;
\t\t\tgpio-controller;
\t\t\t#gpio-cells = <2>;
\t\t\tlines-initial-states = <0x0003>;
\t\t\tinterrupt-parent = <&miscintc>;
\t\t\tinterrupts = <2>;
\t\t};
\t};

\tleds {
\t\tcompatible = "gpio-leds";

\t\tsoc {
\t\t\tlabel = "tboard:green:soc";
\t\t\tgpios = <&soc_gpio 9 1>;
\t\t\tdefault-state = "off";
\t\t};

\t\tkeep {
\t\t\tlabel = "tboard:keep";
\t\t\tgpios = <&soc_gpio 10 0>;
\t\t\tdefault-state = "keep";
\t\t};

\t\texp {
\t\t\tlabel = "tboard:red:exp";
\t\t\tgpios = <&exp 4 1>;
\t\t\tveska,default-trigger = "default-on";
\t\t};
\t};

\tahb {''')
DEVICES = ["-device", "i2c-gpio,id=i2c0,sda=5,scl=6",
           "-device", "at24c02,bus=i2c0,addr=0x50",
           "-device", "at24c02,bus=i2c0,addr=0x51,stretch-us=150000",
           "-device", "pcf8575,bus=i2c0,addr=0x20,id=exp0,low=0x0004,link=3:8,int=7"]


def bus_events(trace, bus="i2c0"):
    return [l.split(" ", 2)[2] for l in trace if l.split(" ")[1] == bus]


class EmulatedI2c(BootTestCase):
    def test_bus_from_the_tree(self):
        img = image_with_cmdline("machtype=DTB selftest=i2c_emu", SELFTEST_ELF)
        dtb = compile_board(subs=(GPIO_NODE, I2C_NODE))
        trace_file = os.path.join(scratch_dir("veska-i2c-"), "pins")
        b = boot(img, machine="ar9344", extra=["-dtb", dtb, "-gpio-trace", trace_file] + DEVICES)
        results = {}
        for line in b.lines():
            m = re.match(r"^(not )?ok \d+ - (\S+)(?: # SKIP .*)?$", line)
            if m:
                results[m.group(2)] = m.group(1) is None
        self.assertSelftestsPass(b, results)
        self.assertNotIn("# SKIP", b.out)
        self.assertIn("using pins 5 (SDA) and 6 (SCL)", b.out)
        self.assertRegex(b.out, r"pcf857x \d+-0020: probed")
        with open(trace_file) as f:
            trace = f.read().splitlines()
        ev = bus_events(trace)
        # A one-byte read of 0x50, and four tries at 0x33.
        self.assertIn("0xa1 ack", ev)
        self.assertEqual(ev.count("0x67 nak"), 4)
        # The chip at 0x51 holds the clock past the bus's 100 ms after the
        # address: the data byte times out, and the stop still follows.
        i = ev.index("0xa2 ack")
        self.assertEqual(ev[i + 1], "stop", ev[i:i + 4])
        self.assertIn("sendbytes: error -145", b.out)
        # Line 0 made an input: 0xfd then 0xff.
        latch = ["start", "0x40 ack", "0xfd ack", "0xff ack", "stop"]
        self.assertTrue(any(ev[i:i + 5] == latch for i in range(len(ev))), ev)
        # The expander's pins and the SoC's, with who drives them.
        self.assertTrue(any(l.endswith(" exp0.2 0 board") or " exit exp0.2 0" in l for l in trace))
        self.assertTrue(any(" gpio5 0 " in l for l in trace))
        self.assertTrue(any(" gpio7 0 i2c0" in l or " gpio7 0 board" in l for l in trace), "INT never asserted")
        finals = [l for l in trace if " exit " in l]
        self.assertTrue(any(l.endswith("exit gpio5 1") for l in finals))
        self.assertTrue(any(" exit exp0.15 " in l for l in finals))
        # LEDs: the SoC line follows at once with the active-low inversion;
        # the expander line only when the work item writes the latch; the
        # "keep" line never moved.
        pins = [l.split(" ") for l in trace]
        soc_on = [int(p[0]) for p in pins if p[1:3] == ["gpio9", "0"]]
        exp_off = [int(p[0]) for p in pins if p[1:3] == ["exp0.4", "1"] and p[3] == "pull-up"]
        self.assertTrue(soc_on and exp_off, "LED pins never moved")
        self.assertGreater(exp_off[-1], soc_on[-1])
        self.assertFalse([p for p in pins if p[1] == "gpio10"])
        self.assertTrue(any(l.endswith("exit gpio10 1") for l in finals))
        # Times are emulated nanoseconds, never going back.
        times = [int(l.split(" ")[0]) for l in trace]
        self.assertEqual(times, sorted(times))

    def test_user_space_on_the_bus(self):
        # The i2c archive's /init on the product image, over /sys; the
        # lines are tested when the bus is added.
        dtb = compile_board("machtype=DTB i2c_algo_bit.bit_test=1", subs=(GPIO_NODE, I2C_NODE))
        b = boot(machine="ar9344", extra=["-dtb", dtb, "-initrd", ARCHIVE] + DEVICES)
        lines = [re.sub(r"^\[[ 0-9.]+\] ", "", l) for l in b.out.splitlines()]
        self.assertEqual([l for l in lines if l.startswith("not ok")], [], b.out)
        self.assertIn("i2c_check: passed", lines, b.out)
        self.assertIn("i2c: Test OK", lines, b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_without_the_tree_the_cases_skip(self):
        b, r = selftests("i2c_emu")
        self.assertSelftestsPass(b, r)
        self.assertIn("# SKIP", b.out)


if __name__ == "__main__":
    unittest.main()
