"""The wireless extensions from a user program (wext_check) on PB42, with
the test wireless driver loaded as a module: requests on wlan0 over a
datagram socket, privilege, private requests, statistics and
/proc/net/wireless, spy with thresholds, and the events decoded from
routing-netlink group 1. The program checks every answer itself."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "wext.cpio")


class WirelessExtensions(BootTestCase):
    def test_requests_events_and_spy(self):
        b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10", extra=["-initrd", ARCHIVE])
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertRegex(b.out, r"ok \d+ - finds the updated bits cleared")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
