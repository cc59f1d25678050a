"""IPv6 addresses from a user program on the PB42 board: the archive's /init
checks the settings under /proc/sys/net/ipv6/conf, /proc/net/if_inet6, the
address messages with a listener on group 9, the address-label table,
netconf with its notifications, the IPv6 part of link messages and the
address ioctls, printing TAP. A failed check makes init exit with its
number."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ipv6-addr.cpio")


class Ipv6Addresses(BootTestCase):
    def test_ipv6_addr_checks_pass(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out, b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("Freeing alive", b.out)
        self.assertNotIn("RTNL: assertion failed", b.out)
        self.assertNotIn("WARNING", b.out, b.out)
        # Every setting took its text whole at position 0.
        self.assertNotIn("when file position was not 0", b.out)
        self.assertRegex(b.out, r"ok \d+ - each takes echo's text whole and stores the value")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
