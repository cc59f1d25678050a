"""IPv4 receive as the self-test image runs it: the protocol table's slots,
header checks before the pre-routing hook, early demultiplexing, delivery
by protocol number with resubmission, reassembly (orders, overlaps, ECN,
don't-fragment, size, memory limits, expiry) and the global ICMP bucket."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "ipv4_proto,ipv4_rx,ipv4_frag,icmp"


class Ipv4Receive(BootTestCase):
    def test_suites_pass(self):
        # The bucket and expiry cases sleep; idle time is free.
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
