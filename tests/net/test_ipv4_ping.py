"""IPv4 echo between the host and the PB42 board: GE0 is a host TAP device
in a namespace of the test's own holding 10.231.1.2/24. The board's /init
gives eth0 10.231.1.1/24 through the address ioctls, pings 10.231.1.2 over a
raw ICMP socket, then answers the host's `ping -c 5 10.231.1.1`. Traffic is
bounded in count and time; the namespace is always removed. Without the
right to make namespaces, or without ping, the test is skipped."""
import os
import unittest

from netlib import archive, boot, tap_namespace, why_not

TAP = "vtap0"


class Ipv4Ping(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "ping4", why=why_not("ping"))

    def test_host_and_board_ping_each_other(self):
        board = boot(self, self.ns, archive("inet-ping.cpio"), "inet_ping: ready", ports=[TAP],
                     icount=200_000_000_000)
        text = board.console()
        self.assertIn("inet_ping: 3 of 3 replies from 10.231.1.2", text, text)
        # 1600 bytes with IP_HDRINCL on a 1500-byte device: -EMSGSIZE, and
        # the error queue holds EMSGSIZE with the MTU.
        self.assertIn("inet_ping: oversized header-included send -97, queued error 97 info 1500", text, text)

        # The host's pings: five requests, all answered with their data.
        r = self.ns.run("ping", "-n", "-c", "5", "-i", "0.5", "-W", "5", "10.231.1.1")
        board.kill()
        text = board.console()
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, text)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
        self.assertIn("5 packets transmitted, 5 received", r.stdout, r.stdout + text)
        board.assert_clean(self, ("Kernel panic", "Oops"))


if __name__ == "__main__":
    unittest.main()
