"""cacheflush from a user program on an AR9344 with its CPU clock at 40 MHz
(the cacheflush archive's /init): every range it accepts, nothing mapped,
mapped but out of reach, mapped, among 20,000 mappings, past the caches'
sizes, costs at most 100,000 instructions (2.5 ms at that clock), and a
task flushing the slowest of them for ever is gone within 20 ms of its
SIGKILL."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "cacheflush.cpio")
CPU_40MHZ = ["-reg", "0x18050008=0x1c"]


class Cacheflush(BootTestCase):
    def test_every_range_short_and_killable_at_40mhz(self):
        b = boot(machine="ar9344", extra=["-m", "16", "-initrd", ARCHIVE] + CPU_40MHZ,
                 icount_limit=2_000_000_000)
        self.assertNotIn("not ok", b.out, b.out[-4000:])
        self.assertNotIn("# FAILED", b.out, b.out[-4000:])
        self.assertRegex(b.out, r"(?m)^ok \d+ - SIGKILL inside cacheflush", b.out[-4000:])
        for bad in ("Oops", "BUG:", "WARNING", "Kernel panic"):
            self.assertNotIn(bad, b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out[-4000:])
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
