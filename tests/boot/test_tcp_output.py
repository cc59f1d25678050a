"""TCP output: option bytes against scapy's, the offered and initial windows,
the urgent pointer, delayed-ACK limits, the small-queue throttle and its
tasklet, deferred work on release, FIN merging, write scheduling (window
splits, Nagle, the idle restart, segment counters) and retransmission
(splitting, collapsing, zero-window resends, loss-probe timing), probes and
resets, and the SYN and SYN-ACK a scripted peer sees."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpOutput(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_output")
        self.assertSelftestsPass(b, r)
        self.assertGreaterEqual(len(r), 24, b.out)
        # A split past a buffer's end is refused with a warning naming the output path.
        self.assertIn("at net/ipv4/tcp_output:", b.out)
        self.assertIn("split at 5000 beyond a 1000-byte buffer", b.out)


if __name__ == "__main__":
    unittest.main()
