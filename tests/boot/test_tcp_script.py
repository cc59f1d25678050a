"""The scripted TCP peer of the TCP self-tests: its segments match the
committed scapy fixtures byte for byte and parse back, and the stack's answer
to the peer reaches the capture through the resolved neighbour."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpScript(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_script")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 2, b.out)


if __name__ == "__main__":
    unittest.main()
