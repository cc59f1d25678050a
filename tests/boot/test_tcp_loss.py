"""Congestion control, loss recovery, the SACK scoreboard and RACK, in the
self-test image: the registry and Reno's arithmetic, then recovery decisions
on sockets whose write queue the cases build."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpLoss(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("tcp_cong,tcp_sack,tcp_rack,tcp_recovery")
        self.assertSelftestsPass(b, r)
        self.assertGreaterEqual(len(r), 19, b.out)


if __name__ == "__main__":
    unittest.main()
