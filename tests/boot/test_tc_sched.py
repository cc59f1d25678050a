"""Traffic control in the self-test image: statistics blocks and rate
estimators, the FIFO qdiscs and the multiqueue root, the qdisc and class
messages on test devices with one and four queues, and the bridge
forwarding-table and bridge-link messages."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "tc_stats,tc_fifo,tc_mq,tc_qdisc_msg,rtnl_bridge"


class TcSched(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
