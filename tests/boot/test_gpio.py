"""GPIO on every emulated machine: the core's number space, requests and
level rules over software chips, the 74HC153 expander, interrupt locking,
and the SoC controller with its family's line count and output-enable
polarity driving the emulated pins, directly and through
/sys/class/gpio (export, direction, value, active_low, unexport), and the
edge file arming a line's interrupt on a chip that has one."""
import concurrent.futures
import re
import unittest

from veska_boot import BootTestCase, machines, selftests

# Lines and whether a set output-enable bit means input, per machine.
SOC_GPIO = {
    "ar7130": (16, 0), "ar7141": (16, 0), "ar7161": (16, 0),
    "ar7240": (18, 0), "ar7241": (20, 0), "ar7242": (20, 0),
    "ar9130": (22, 0), "ar9132": (22, 0), "ar9330": (30, 0), "ar9331": (30, 0),
    "ar9341": (23, 1), "ar9342": (23, 1), "ar9344": (23, 1), "qca9533": (18, 1),
    "qca9556": (24, 1), "qca9558": (24, 1), "tp9343": (23, 1), "qca9563": (23, 1),
}


class Gpio(BootTestCase):
    def test_every_machine(self):
        names = machines()
        self.assertEqual(set(names), set(SOC_GPIO))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda m: (m,) + selftests("gpio,gpio_sysfs,soc", machine=m), names))
        for machine, b, r in runs:
            self.assertSelftestsPass(b, r)
            m = re.search(r"^# gpio soc lines=(\d+) inverted=(\d)$", b.out, re.M)
            self.assertIsNotNone(m, machine)
            self.assertEqual((int(m.group(1)), int(m.group(2))), SOC_GPIO[machine], machine)
            for name in ("gpio.soc_controller_drives_the_pins", "gpio_sysfs.export_drive_and_unexport_a_soc_line",
                         "gpio_sysfs.edge_arms_the_line_interrupt_with_its_polarity", "soc.reset_and_gpio_functions"):
                self.assertTrue(r.get(name), "%s: %s" % (machine, name))
        # The refusals name their callers.
        self.assertIn("invalid GPIO 600", runs[0][1].out)
        self.assertIn("export_store: invalid GPIO 511", runs[0][1].out)


if __name__ == "__main__":
    unittest.main()
