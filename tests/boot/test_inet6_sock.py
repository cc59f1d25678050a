"""AF_INET6 sockets from a user program: the archive's /init checks the
socket switch's cases, binding, connect and names with "lo" up (a
dual-stack socket talking to itself over IPv4), the level-41 option table,
what needs a capability, flow-label leases, raw ICMPv6 sockets, ping
sockets, the /proc/net listings and TCP sockets (connect checks, mapped
connections over the IPv4 loopback, the address form, IPv6-only), then
powers the board off."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "inet6.cpio")


class Inet6Sockets(BootTestCase):
    def test_inet6_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
