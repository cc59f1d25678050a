"""IPv6 receive as the self-test image runs it: the protocol and offload
tables' slots, the fixed header's checks and hop-by-hop options before the
pre-routing hook, early demultiplexing, delivery through destination
options, routing headers and "no next header", the header walkers and the
flow hash of an IPv6 route key."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "ipv6_proto,ipv6_rx,ipv6_exthdr,ipv6_flow,ipv6_frag,ipv6_txopts,ipv6_offload,ipv6_proc,ipv6_netfilter"


class Ipv6Receive(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
