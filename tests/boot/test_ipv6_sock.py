"""IPv6 sockets as the self-test image runs them: the socket switch,
creation, bind and names, datagram connect and ancillary data, UDP
receive through UDP's own handler, the checksum helpers, flow labels,
level-41 options, the error queue, the /proc lines and the unwinding of
the stack's start-up; and boots with "ipv6.disable=1" and with
"ipv6.disable_ipv6=1 ipv6.autoconf=0" (new devices' settings)."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "ipv6_sock,ipv6_sock_fuzz"


class Ipv6Sockets(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        self.assertIn("ipv6_sock.startup_unwinds", r)

    def test_disabled_at_boot(self):
        b, r = selftests("ipv6_sock.disabled_at_boot", append="ipv6.disable=1", timeout=600)
        self.assertSelftestsPass(b, r)
        self.assertIn("IPv6: Loaded, but administratively disabled, reboot required to enable", b.out)
        self.assertTrue(r.get("ipv6_sock.disabled_at_boot"), b.out)

    def test_device_options_at_boot(self):
        b, r = selftests("ipv6_sock.device_options_at_boot", append="ipv6.disable_ipv6=1 ipv6.autoconf=0",
                         timeout=600)
        self.assertSelftestsPass(b, r)
        self.assertTrue(r.get("ipv6_sock.device_options_at_boot"), b.out)


if __name__ == "__main__":
    unittest.main()
