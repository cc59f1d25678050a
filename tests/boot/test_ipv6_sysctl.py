"""The net/ipv6 settings from a user program (defaults, units, modes,
bounds, and bindv6only seen by new sockets), and corked UDPv6 datagrams
(MSG_MORE, UDP_CORK, probes, the payload limit) over ::1."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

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


if __name__ == "__main__":
    unittest.main()
