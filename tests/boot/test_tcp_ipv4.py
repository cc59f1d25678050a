"""TCP over IPv4 and TCP's mini-sockets in the image: a new socket's initial
state, the reset rules of closed ports, close freeing only automatic ports,
connect() to multicast, a broadcast SYN on a listener, ICMP errors about a
connection being set up, the backlog limit of a held socket, the time-wait
table, requests checked against their listener, and the child of an
accepted connection; and the reply sender's checksum rule."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpIpv4(BootTestCase):
    def test_tcp_ipv4_suite_passes(self):
        b, r = selftests("tcp_ipv4")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 10, b.out)

    def test_ip_reply_suite_passes(self):
        b, r = selftests("ip_reply")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 2, b.out)

    def test_tcp_minisocks_suite_passes(self):
        b, r = selftests("tcp_minisocks")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 5, b.out)


if __name__ == "__main__":
    unittest.main()
