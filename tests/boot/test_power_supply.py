"""Power supplies: a test battery and mains adapter with their property
files, value texts and modes, a writable property, a failing read, one
change event for changes before the work runs, suppliers named by the
device tree with the probe deferral, the battery's "-full" LED trigger and
the system-supplied answer."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = ("files_texts_and_writes", "change_events_and_led_triggers", "suppliers_from_the_device_tree")


class PowerSupply(BootTestCase):
    def test_selftests(self):
        b, r = selftests("power_supply")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get("power_supply." + name), name)
        self.assertIn("power_supply tbat: driver failed to report `temp' property: -5\n", b.out)
        self.assertIn("power_supply tcell: Not all required supplies found, defer probe\n", b.out)


if __name__ == "__main__":
    unittest.main()
