"""IPv6 multicast routing: the in-kernel cases on test devices (copies and
hop limits, wrong-interface report spacing, the unresolved queue's limits,
resolution and expiry, the daemon's options and counter ioctls, a device
going) on the PB42 board."""
import unittest

from veska_boot import BootTestCase, selftests


class Ip6mrSelftests(BootTestCase):
    def test_forwarding_cases(self):
        b, r = selftests("ip6mr", machine="ar7161", append="machtype=PB42")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 5, b.out)


if __name__ == "__main__":
    unittest.main()
