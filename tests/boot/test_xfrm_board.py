"""The IPsec databases from user programs: the xfrm archive's /init sets
per-socket policies through IPv4 option 16 and runs the board client
xfrm_ctl, which loads the test key manager on demand, for policies,
indexes, flushes, growth, lifetimes, SPI allocation and acquire expiry."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "xfrm.cpio")


class XfrmBoard(BootTestCase):
    def test_xfrm_checks_pass(self):
        # The lifetime checks wait about ten emulated seconds.
        b = boot(extra=["-initrd", ARCHIVE], timeout=300, icount_limit=20_000_000_000)
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
