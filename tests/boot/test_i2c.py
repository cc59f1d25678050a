"""I2C: bus numbers with board descriptions, client names and files, driver
binding and removal; the bit-banging algorithm's wire sequences, retries,
timeouts and line test against a software slave; SMBus emulation with PEC,
limits and retries; detection, new_device/delete_device and bus recovery;
the GPIO bus driver from platform data and device-tree nodes; the PCF857x
expanders' wire formats."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = ("numbers_names_and_files", "drivers_bind_and_removal_order", "bit_banging_on_the_wires",
         "line_test_and_busy_bus", "smbus_emulation", "transfer_retries_quirks_and_atomic_callers",
         "detection_and_probed_devices", "new_device_and_delete_device", "bus_recovery")
GPIO_CASES = ("platform_data_buses", "device_tree_buses_and_children")
PCF_CASES = ("sixteen_lines_latch_and_levels", "eight_lines_use_smbus_bytes")


class I2c(BootTestCase):
    def test_selftests(self):
        b, r = selftests("i2c")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get("i2c." + name), name)
        self.assertIn("tbusy: bus seems to be busy (scl=1, sda=0)\n", b.out)

    def test_gpio_bus_driver(self):
        b, r = selftests("i2c_gpio")
        self.assertSelftestsPass(b, r)
        for name in GPIO_CASES:
            self.assertTrue(r.get("i2c_gpio." + name), name)
        self.assertIn("/ti2c-bad: invalid GPIO pins, sda=460/scl=-22\n", b.out)

    def test_expanders(self):
        b, r = selftests("pcf857x")
        self.assertSelftestsPass(b, r)
        for name in PCF_CASES:
            self.assertTrue(r.get("pcf857x." + name), name)


if __name__ == "__main__":
    unittest.main()
