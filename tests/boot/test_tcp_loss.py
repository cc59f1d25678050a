"""Congestion control, loss recovery, the SACK scoreboard and RACK, in the
self-test image: the registry and Reno's arithmetic, recovery decisions on
sockets whose write queue the cases build, and fast retransmit, the loss
probe and an undone timeout on a connection to the scripted peer."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpLoss(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("tcp_cong,tcp_sack,tcp_rack,tcp_recovery,tcp_loss_script")
        self.assertSelftestsPass(b, r)
        self.assertGreaterEqual(len(r), 25, b.out)


if __name__ == "__main__":
    unittest.main()
