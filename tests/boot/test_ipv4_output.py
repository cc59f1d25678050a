"""IPv4 output, fragmentation, forwarding, header options and ARP as the
self-test image runs them: fragment sizes, offsets and flags on both
fragmenting paths and the don't-fragment gate, forwarding's checks and the
header it sends on, local-out through the hooks, options compiled,
rewritten and echoed, and ARP requests, replies, proxying, resolution and
its ioctls on test devices."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "ipv4_fragment,ipv4_forward,ipv4_output,ipv4_options,arp"


class Ipv4Output(BootTestCase):
    def test_suites_pass(self):
        # The proxy case waits out the proxy delay; idle time is free.
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
