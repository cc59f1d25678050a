"""ICMP and reassembly on the PB42 board against the host's ping: GE0 is a
host TAP device in a namespace of the test's own holding 10.231.1.2/24; the
board's /init gives eth0 10.231.1.1/24 and then answers what arrives. An
echo request larger than the link's MTU arrives in fragments, is
reassembled and answered in full; echo requests to the subnet's broadcast
address get no reply with the board's default settings. Traffic is bounded
in count and time; the namespace is always removed. Without the right to
make namespaces, or without ping, the test is skipped."""
import unittest

from netlib import archive, boot, tap_namespace, why_not

TAP = "vtap0"


class Ipv4Icmp(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "icmp4", why=why_not("ping"))

    def test_fragmented_echo_and_broadcast(self):
        board = boot(self, self.ns, archive("inet-ping.cpio"), "inet_ping: ready", ports=[TAP],
                     icount=200_000_000_000)
        # 4000 bytes of data: three fragments each way, the reply's data
        # checked by ping against what it sent.
        big = self.ns.run("ping", "-n", "-c", "3", "-i", "0.5", "-W", "5", "-s", "4000", "-M", "dont", "10.231.1.1")
        # The broadcast address: the board ignores broadcast echoes. The
        # unicast pings above were answered, so the board is up and
        # handling echoes while these go unanswered.
        bcast = self.ns.run("ping", "-n", "-b", "-c", "2", "-i", "0.5", "-W", "2", "10.231.1.255")
        board.kill()
        text = board.console()
        self.assertIn("3 packets transmitted, 3 received", big.stdout, big.stdout + big.stderr + text)
        self.assertIn("4008 bytes from 10.231.1.1", big.stdout, big.stdout)
        self.assertIn("2 packets transmitted, 0 received", bcast.stdout, bcast.stdout + bcast.stderr + text)
        board.assert_clean(self, ("Kernel panic", "Oops"))


if __name__ == "__main__":
    unittest.main()
