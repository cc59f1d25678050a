"""TCP's timers against the scripted peer with the clock moved by sleeping:
SYN and retransmission back-off and give-up, zero-window probes, keepalive,
the delayed ACK and the orphan rules."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpTimer(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_timer")
        self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
