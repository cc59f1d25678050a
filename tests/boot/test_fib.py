"""Routing tables from a user program: the archive's /init sends route
requests over routing netlink and checks their errors and the messages a
listener on group 7 hears, adds and deletes routes through the route
ioctls with and without the capability, asks the FIB lookup socket and
reads /proc/net/route, then powers the board off."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "fib.cpio")


class RoutingTables(BootTestCase):
    def test_fib_checks_pass(self):
        # PB42's first Ethernet port, on a capture back end that records nothing.
        b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
                 extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
                        "-netdev", "pcap,id=n0", "-device", "gmac,unit=0,netdev=n0"])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out, b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("Freeing alive fib_info", b.out)
        self.assertNotIn("RTNL: assertion failed", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
