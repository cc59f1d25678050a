"""Classifier chains and filter messages, actions and their messages,
extended-match trees and the flow cache, as self-tests in the emulator."""

from veska_boot import BootTestCase, selftests

SUITES = "tc_cls,tc_act,tc_ematch,flow_cache"


class TcFilters(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    import unittest

    unittest.main()
