"""The IPsec databases as the self-test image runs them: policies (matching,
chains, replacement, indexes, flush, walks, growth, rebuild, lifetimes,
per-socket policies), key-manager queries, states (adds, updates, deletes,
flushes, lookups, SPI allocation, limits, growth, walks), replay windows,
and the type, mode and family registries with state resolution."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "xfrm_policy,xfrm_state,xfrm_replay"


class Xfrm(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, timeout=300)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
