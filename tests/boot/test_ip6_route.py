"""IPv6 routing as the self-test image runs it: the radix tables' splits,
key holders, duplicates, siblings and repair, lookups through the rules
with per-CPU copies and throw routes, configuration errors and metrics,
serial numbers and the /proc files."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "ip6_route"


class Ipv6Routing(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
