"""TCP over IPv6: the self-tests (cookie arithmetic and check, the IPv6
lookups on the shared tables, bind conflicts, connect()'s checks and port
search, time-wait takeover, mapped connections over the IPv4 loopback,
/proc/net/tcp6, stopping and starting the protocol, resets and bare
replies, packet too big, the receive rules and the hop-limit latch, passive-open
children and a full accept queue), and the suites run with IPv6 disabled at
boot."""
import unittest

from veska_boot import BootTestCase, selftests


class Tcp6(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("tcp6", icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 13, b.out)
        self.assertNotIn("WARNING", b.out)

    def test_cases_skip_without_ipv6(self):
        b, r = selftests("tcp6", append="ipv6.disable=1", icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        self.assertIn("# SKIP IPv6 was not started", b.out)


if __name__ == "__main__":
    unittest.main()
