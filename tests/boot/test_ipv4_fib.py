"""The IPv4 routing tables as the self-test image runs them: the prefix
trie's lookups, route changes, dumps and a long random run against a
reference; shared route information with its nexthops, metrics and
multipath; and the front end's tables, lookups, address types, route
messages, lookup socket and /proc/net/route."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "fib_trie,fib_info,fib_frontend"


class Ipv4Fib(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
