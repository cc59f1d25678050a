"""TCP over IPv4 between the host and the PB42 board: GE0 is a host TAP
device in a namespace of the test's own holding 10.231.1.2/24; the board's
/init (tcp_probe) gives eth0 10.231.1.1/24 and takes UDP commands. scapy,
in the namespace, checks the board's answers to segments for closed ports
and the segments that get none, connect() to multicast, ICMP errors about
the board's SYN and a non-blocking connect's results, and a stream of
malformed segments to a closed port and a listener (tcp_frames.py).
Traffic is bounded in count and time; the namespace is always removed.
Without the right to make namespaces, or without scapy, the test is
skipped."""
import os
import unittest

from netlib import PY, archive, boot, scapy_run, tap_namespace, why_not

TAP = "vtap0"
BOARD = "10.231.1.1"


class TcpIpv4(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "tcp4", why=why_not(scapy=True))

    def test_resets_icmp_errors_and_malformed_segments(self):
        board = boot(self, self.ns, archive("tcp-probe.cpio"), "tcp_probe: ready", ports=[TAP],
                     icount=200_000_000_000)
        r = scapy_run(self.ns, "tcp_frames.py", BOARD, TAP, timeout=600)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        if r.returncode == 2:
            self.skipTest("no scapy in the namespace")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + board.console())
        self.assertIn("ok - a SYN to a closed port", r.stdout)

        self.ns.run(PY, "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                    "s.sendto(b'quit', ('%s', 7010))" % BOARD, timeout=30)
        board.stop()
        board.assert_clean(self)


if __name__ == "__main__":
    unittest.main()
