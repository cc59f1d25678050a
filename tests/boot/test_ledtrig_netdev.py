"""The "netdev" LED trigger on the test network device: its files and their
limits, the link shown steadily, traffic blinking the LED once per
interval, the transmit-only flash, a rename away and back, and the single
reference it holds on the interface."""
import unittest

from veska_boot import BootTestCase, selftests


class LedtrigNetdev(BootTestCase):
    def test_selftests(self):
        b, r = selftests("ledtrig_netdev")
        self.assertSelftestsPass(b, r)
        self.assertTrue(r.get("ledtrig_netdev.files_link_and_traffic"))


if __name__ == "__main__":
    unittest.main()
