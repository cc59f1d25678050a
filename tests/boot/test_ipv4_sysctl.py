"""The net/ipv4 settings from a user program: defaults, bounds, the
seconds-in-ticks settings, the local port range (with its parity warning,
printed once), the ping group range and the reserved ports."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ipv4-sysctl.cpio")


class Ipv4Settings(BootTestCase):
    def test_settings_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.out.count("ip_local_port_range: prefer different parity for start/end values."), 1,
                         b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
