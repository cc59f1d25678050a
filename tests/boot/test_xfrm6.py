"""The IPv6 glue of IPsec as the self-test image runs it: flow keys through
extension headers, the order of nested states and templates, address-bound
input, bundle entries without IPv6 device state, and the handler lists."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "xfrm6"


class Xfrm6(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, timeout=300)
        self.assertSelftestsPass(b, r)
        self.assertTrue(any(k.startswith("xfrm6.") for k in r))


if __name__ == "__main__":
    unittest.main()
