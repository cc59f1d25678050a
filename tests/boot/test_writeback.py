"""Write-back from a user program on a board with NOR flash: the archive's
/init writes across the first two erase blocks of an mtdblock device file
and never syncs it; the device's flusher writes the dirty pages within the
short intervals it sets, so the first erase block reaches the flash image
while the second stays in mtdblock's own cache (the file is still open at
power-off). With no flusher period a write to a second device stays dirty
until fsync; vm.block_dump names the task that dirties an inode. vm.drop_caches takes 1 to 4 and is quiet after 4.
The board has no console: a failed check shows as init's exit."""
import os
import re
import shutil
import unittest

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "writeback.cpio")
SIZE = 4 << 20
DATA, DATA_SIZE = 0x40000, 0x80000


class Writeback(BootTestCase):
    def test_flusher_writes_without_sync(self):
        d = scratch_dir("veska-writeback-")
        try:
            img = os.path.join(d, "flash.img")
            with open(img, "wb") as f:
                f.write(b"\xff" * SIZE)
            parts = (("boot", 0, DATA, True), ("data", DATA, DATA_SIZE, False),
                     ("spare", DATA + DATA_SIZE, SIZE - DATA - DATA_SIZE, False))
            # Debug level for vm.block_dump's lines.
            dtb = board_dtb(flash_node(SIZE, probe=["ofpart"], partitions=parts), bootargs="machtype=DTB ignore_loglevel")
            b = boot_flash(img, dtb, extra=["-initrd", ARCHIVE], snapshot=False)
            self.assertNotIn("Kernel panic", b.out)
            self.assertNotIn("not ok", b.out)
            self.assertNotIn("WARNING", b.out)
            self.assertIn("reboot: Power down", b.lines(), b.out)
            self.assertEqual(b.rc, EXIT_HALT, b.err)
            with open(img, "rb") as f:
                data = f.read()[DATA:DATA + DATA_SIZE]
            # The write began 4 KiB before the end of the first erase block.
            start = data.find(b"W")
            erase = start + 4096
            self.assertTrue(start > 0 and erase & (erase - 1) == 0, start)
            self.assertEqual(data[start:erase], b"W" * 4096, "the first erase block reached the flash")
            self.assertEqual(data[erase:erase + 4096], b"\xff" * 4096, "the last stays in mtdblock's cache")
            self.assertTrue(any(re.match(r"^init\(1\): dirtied inode \d+ \(dumped\) on ", l) for l in b.lines()),
                            b.out)
            drops = [l for l in b.lines() if "drop_caches:" in l]
            # The write of 4 is the last one heard.
            self.assertEqual(drops, ["init (1): drop_caches: 3", "init (1): drop_caches: 4"], b.out)
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    unittest.main()
