"""/proc/net/tcp in a self-test against a scripted peer: a listener on
0.0.0.0:22 prints 00000000:0016 with state 0A, a request waiting for the
handshake's ACK prints state 03 with the SYN-ACK timer (kind 01) and its
timeout count, the accepted connection state 01, and the time-wait socket
it leaves its substate 06 with timer kind 03. (Reads of the file in pieces
of 1 to 149 bytes are checked by the socket-call program, test_tcp_calls.)"""
import unittest

from veska_boot import BootTestCase, selftests


class TcpProc(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_proc")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 1, b.out)


if __name__ == "__main__":
    unittest.main()
