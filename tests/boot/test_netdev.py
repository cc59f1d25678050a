"""Network devices as the self-test image runs them: allocation,
registration and the final stage, names and lookups, the notifier chain,
state changes and the boot settings table; the qdisc core, the
transmit path with its validation, the receive path, Ethernet framing and
the loopback device."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "netdev_reg,netdev_name,netdev_notifier,netdev_state,netdev_boot,netdev_qdisc,netdev_xmit,netdev_validate,netdev_rx,netdev_eth,netdev_lo,netdev_linkwatch,netdev_addr"


class Netdev(BootTestCase):
    def test_suites_pass(self):
        # One case waits twelve seconds for a reference; idle time is free.
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
