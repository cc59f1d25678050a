"""Block devices from a user program on a board with NOR flash: the
archive's /init reads /proc/devices and /sys/block, changes the "queue"
attributes of an mtdblock disk, reads its device file back byte for byte
against the pattern the host wrote into the flash image, writes at and
across its end, syncs it, is refused on the read-only partition and by a
second exclusive holder, and uses the I/O-priority calls."""
import os
import tempfile
import unittest

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "block.cpio")
SIZE = 4 << 20
DATA, DATA_SIZE = 0x10000, 0x80000


def pattern(n):
    return bytes(((i * 7) ^ (i >> 9)) & 0xff for i in range(n))


class BlockDevices(BootTestCase):
    def test_block_checks_pass(self):
        d = tempfile.mkdtemp(prefix="veska-blockdev-")
        img = os.path.join(d, "flash.img")
        data = bytearray(b"\xff" * SIZE)
        data[DATA:DATA + DATA_SIZE] = pattern(DATA_SIZE)
        with open(img, "wb") as f:
            f.write(data)
        parts = (("boot", 0, DATA, True), ("data", DATA, DATA_SIZE, False),
                 ("spare", DATA + DATA_SIZE, SIZE - DATA - DATA_SIZE, False))
        dtb = board_dtb(flash_node(SIZE, probe=["ofpart"], partitions=parts))
        b = boot_flash(img, dtb, extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
