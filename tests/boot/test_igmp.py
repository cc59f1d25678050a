"""IGMP as the self-test image runs it: join and leave reports with their
retransmissions, queries of each version, malformed queries, the group
hash, device events, source filters and the check of received IGMP
packets, and the multicast-listener record building."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "igmp,igmp_sources,igmp_check"


class Igmp(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, timeout=300)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
