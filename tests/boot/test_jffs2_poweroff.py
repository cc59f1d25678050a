"""Power-off and restart with the writable root mounted: the firmware image of the
TL-WDR4300 (SPI NOR, the overlay of the squashfs root and the journalling
file system on "rootfs_data") with the jffs2 archive's program as /init,
which writes incompressible files through the root, deletes two of every
three (so the collector has nodes to move out of mostly dirty blocks) and
powers the board off (or restarts it) at once, the file system still
mounted. Boot after boot on the same flash, the console shows no write or
erase failing on the way down: the collector and the write buffer are quiet
before the flash controller shuts down."""
import os
import re
import shutil
import subprocess
import unittest

import veska_boot
from veska_boot import EXIT_HALT, EXIT_RESET, BootTestCase, boot, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
MKFIRMWARE = os.path.join(HERE, "..", "..", "tools", "mkfirmware")
ROOTFS = os.path.join(HERE, "..", "user", "rootfs")
# Boot by boot: the pause (ms) between the last deletion and the way down,
# mostly none, when the collector has the most left to do; and whether the
# board restarts instead of powering off.
RUNS = ((0, False), (0, True), (0, False), (1, False), (0, True), (2, False), (0, False), (5, True))
FAILING = re.compile(r"error -\d+|failed|Aborting GC|Erase at|WARNING|Oops|Kernel panic|BUG")


class Jffs2PowerOff(BootTestCase):
    def test_power_off_leaves_no_write_behind(self):
        tmp = scratch_dir("veska-jffs2-down-")
        try:
            tree = os.path.join(tmp, "tree")
            shutil.copytree(ROOTFS, tree)
            img = os.path.join(tmp, "flash.bin")
            subprocess.run([MKFIRMWARE, img, veska_boot.ELF, tree, "/etc/preinit=" + os.path.join(TARGET, "user", "preinit"),
                            "/init=" + os.path.join(TARGET, "user", "jffs2_check")], check=True)
            for k, (pause, restart) in enumerate(RUNS):
                append = "board=TL-WDR4300 rootdown %d%s" % (pause, " restart" if restart else "")
                b = boot(veska_boot.ELF, machine="ar9344", append=append,
                         extra=("-drive", "file=%s,if=mtd,format=raw" % img), icount_limit=40_000_000_000,
                         timeout=600)
                what = "boot %d (pause %d ms%s)" % (k + 1, pause, ", restart" if restart else "")
                self.assertIn("preinit: root is the overlay of /rom and rootfs_data", b.out, what + b.out[-2000:])
                self.assertIn("jffs2-down: %s" % ("restarting" if restart else "powering off"), b.out,
                              what + b.out[-2000:])
                bad = [l for l in b.lines() if FAILING.search(l)]
                self.assertEqual(bad, [], what)
                self.assertIn("reboot: Restarting system" if restart else "reboot: Power down", b.lines(), what)
                self.assertEqual(b.rc, EXIT_RESET if restart else EXIT_HALT, what + b.err[-500:])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
