"""IPv4 routing as the self-test image runs it: the inet peer store and the
identification counters, route entries with input classification, cached
entries and generations, output routes, path MTU and redirect exceptions,
the redirect sender's back-off and the error routes' bucket."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "inet_peer,ip_ident,ip_route"


class Ipv4Route(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, timeout=300)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
