"""IPv4 addresses from a user program on the PB42 board:
the archive's /init configures addresses over routing netlink and the
address ioctls, listens to the address and netconf groups, reads the kernel
routes and default rules back, and checks the per-device settings under
/proc/sys/net/ipv4/conf, printing TAP. A failed check makes init exit with
its number."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "inet-addr.cpio")


class InetAddresses(BootTestCase):
    def test_inet_addr_checks_pass(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out, b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("Freeing alive in_device", b.out)
        self.assertNotIn("RTNL: assertion failed", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
