"""TCP input on live connections with a scripted peer: resets, challenge
ACKs and their limits, PAWS, header prediction, malformed segments, the
opening and closing transitions and the RTT estimator."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpInput(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_input")
        self.assertSelftestsPass(b, r)
        self.assertGreaterEqual(len(r), 21, b.out)
        # A FIN in a state that cannot take one is reported, not acted on.
        self.assertIn("TCP: tcp_fin: Impossible, sk->sk_state=2", b.out)


if __name__ == "__main__":
    unittest.main()
