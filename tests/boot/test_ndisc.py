"""Neighbour discovery, ICMPv6 and MLD as the self-test image runs them: the
multicast mapping per link type, option parsing, the table's entry set-up,
received solicitations, advertisements, router solicitations and router
advertisements applied to a test device, messages sent with hop limit 255,
unsolicited advertisements on an address change, and ICMPv6's error
numbers, sender slot, error rules, limiter interval, the rate limit on a
clock moved by hand and error delivery to the protocol concerned, and MLD's device groups, merged
filters, /proc files, records, report packing, queries and snooping
check."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "ndisc,icmpv6,mld"


class NeighbourDiscovery(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)
        # Only the case that leaves a group without the lock is logged.
        self.assertEqual(b.out.count("RTNL: assertion failed"), 1, b.out)
        self.assertIn("RTNL: assertion failed at net/ipv6/mcast (", b.out)
        deprecated = ("is using deprecated sysctl (syscall) net.ipv6.neigh.default.retrans_time"
                      " - use net.ipv6.neigh.default.retrans_time_ms instead")
        self.assertEqual(b.out.count(deprecated), 1, b.out)
        self.assertIn("IPv6: MLD: clamping QRV from 1 to 2!", b.out)
        # The fragmented solicitation's case is dropped with the warning.
        self.assertIn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.",
                      b.out)


if __name__ == "__main__":
    unittest.main()
