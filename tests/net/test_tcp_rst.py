"""Resets and SYNs on a live connection between the host and the PB42
board running the TCP tool (tcp_board.py: the namespace, the TAP and the
board's console). The host's kernel opens a connection to the board's sink
(port 9); scapy (tcp_rst_frames.py) injects on its tuple: resets off
RCV.NXT inside the window and SYNs draw one challenge ACK each and the
connection carries on, a reset outside the window draws nothing, and the
reset at RCV.NXT ends the board's read with -131. Traffic is bounded; the
namespace is always removed. Without the right to make namespaces,
/dev/net/tun, nc or scapy the test is skipped."""
import os
import subprocess
import unittest

from tcp_board import BOARD, HERE, PY, TAP, TcpBoardCase, in_ns



class TcpRst(TcpBoardCase):
    def setUp(self):
        if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
            self.skipTest("no scapy (python3-scapy)")
        super().setUp()

    def test_resets_and_syns_on_a_live_tuple(self):
        self.boot()
        r = in_ns(PY, os.path.join(HERE, "tcp_rst_frames.py"), BOARD, TAP, timeout=300, text=True)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        if r.returncode == 2:
            self.skipTest("no scapy in the namespace")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console())
        m = self.wait_console(r"tcp_tool: sink read (-?\d+)", timeout=30)
        self.assertTrue(m, self.console())
        self.assertEqual(m.group(1), "-131", self.console())

        self.finish()


if __name__ == "__main__":
    unittest.main()
