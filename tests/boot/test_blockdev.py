"""Block devices from a user program on a board with NOR flash: the
archive's /init reads /proc/devices and /sys/block, changes the "queue"
attributes of an mtdblock disk, reads its device file back byte for byte
against the pattern the host wrote into the flash image, writes at and
across its end, syncs it, is refused on the read-only partition and by a
second exclusive holder, and uses the I/O-priority calls."""
import os
import unittest

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "block.cpio")
SIZE = 4 << 20
DATA, DATA_SIZE = 0x10000, 0x80000


def pattern(n):
    return bytes(((i * 7) ^ (i >> 9)) & 0xff for i in range(n))


def run(extra=()):
    d = scratch_dir("veska-blockdev-")
    img = os.path.join(d, "flash.img")
    data = bytearray(b"\xff" * SIZE)
    data[DATA:DATA + DATA_SIZE] = pattern(DATA_SIZE)
    with open(img, "wb") as f:
        f.write(data)
    parts = (("boot", 0, DATA, True), ("data", DATA, DATA_SIZE, False),
             ("spare", DATA + DATA_SIZE, SIZE - DATA - DATA_SIZE, False))
    dtb = board_dtb(flash_node(SIZE, probe=["ofpart"], partitions=parts))
    return boot_flash(img, dtb, extra=["-initrd", ARCHIVE] + list(extra))


class BlockDevices(BootTestCase):
    def assertChecksPass(self, b):
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_block_checks_pass(self):
        b = run(["-d", "flash"])
        self.assertChecksPass(b)
        # The one sector written through the device file reaches the chip
        # as one erase of its 64 KiB block and the block's program words,
        # with no second erase.
        ops = [l for l in b.err.splitlines() if l.startswith("flash pflash: ")]
        erases = [l for l in ops if " erase " in l]
        self.assertEqual(erases, ["flash pflash: erase 0x080000 +0x10000"])
        self.assertEqual(sum(1 for l in ops if " program 0x08" in l), 0x10000 // 2)

    def test_failed_erase_is_reported(self):
        # The chip stays busy past the erase timeout: the cached block's
        # write-back names the region it could not erase.
        b = run(["-flash-busy", "100000000"])
        self.assertChecksPass(b)
        self.assertIn('mtdblock: erase of region [0x70000, 0x10000] on "data" failed', b.lines())


if __name__ == "__main__":
    unittest.main()
