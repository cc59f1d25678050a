"""Stacked network devices in the self-test image: upper and lower links
with their refusals and notifications, path counts, the /sys links across
renames, the local address mask, nesting, stacked operational state and
the offload features an upper device takes away below it."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "netdev_adjacency"


class NetdevAdjacency(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=5_000_000_000, timeout=300)
        self.assertSelftestsPass(b, r)
        self.assertNotIn("RTNL: assertion failed", b.out)
        self.assertNotIn("tried to remove device", b.out)


if __name__ == "__main__":
    unittest.main()
