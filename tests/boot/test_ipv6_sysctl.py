"""The net/ipv6 settings from a user program (defaults, units, modes,
bounds, and bindv6only seen by new sockets), and corked UDPv6 datagrams
(MSG_MORE, UDP_CORK, probes, the payload limit) over ::1; in-kernel, the
namespace tables taken down and made again and the cork's inner steps."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))


class Ipv6Settings(BootTestCase):
    def run_archive(self, name):
        b = boot(extra=["-initrd", os.path.join(TARGET, name)])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        return b

    def test_settings_checks_pass(self):
        self.run_archive("ipv6-sysctl.cpio")

    def test_corked_datagrams(self):
        b = self.run_archive("udp6-cork.cpio")
        self.assertNotIn("WARNING", b.out)

    def test_namespace_tables_and_cork_steps(self):
        b, r = selftests("ipv6_sysctl,ipv6_cork", timeout=600)
        self.assertSelftestsPass(b, r)
        self.assertIn("ipv6_cork.append_flush_and_options_twice", r)
        # The refused second set of options warns.
        self.assertIn("net/ipv6/ip6_output", b.out)


if __name__ == "__main__":
    unittest.main()
