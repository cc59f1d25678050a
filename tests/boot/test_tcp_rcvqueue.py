"""TCP's receive queue: in-order and out-of-order data with SACK and D-SACK
blocks, the receive MSS estimate, urgent data, autotuning, and the receive
budget's collapsing and purging."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpRcvqueue(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_rcvqueue")
        self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
