"""/dev/mtdN from a user program (the mtd archive's /init) on the emulated
parallel NOR chip: the device-info record, read-only nodes and partitions,
both erase ioctls, writes at and across the end, locking on a chip without
locks, the raw mode's refusal, the partition ioctl; a firmware upgrade
whose new contents are read back and split anew after a reboot on the same
image."""
import os
import unittest

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node, log_lines, mkflash, partitions
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir

ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(veska_boot.ELF)), "mtd.cpio")
SIZE = 0x400000
TABLE = (("u-boot", 0, 0x20000, True), ("firmware", 0x20000, 0x3d0000, False), ("art", 0x3f0000, 0x10000, True))


class MtdCharDevices(BootTestCase):
    def run_check(self, image, dtb, snapshot):
        b = boot_flash(image, dtb, extra=["-initrd", ARCHIVE], snapshot=snapshot)
        lines = log_lines(b.out)
        self.assertEqual([l for l in lines if l.startswith("not ok")], [], b.out)
        self.assertIn("mtd_check: passed", lines, b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        return b, lines

    def test_partitions_and_the_upgrade(self):
        image = os.path.join(scratch_dir("veska-mtdchar-"), "flash.img")
        info = mkflash(image)
        dtb = board_dtb(flash_node(SIZE, probe=["ofpart"], partitions=TABLE))
        b, lines = self.run_check(image, dtb, snapshot=False)
        self.assertIn("1..39", lines)
        before = dict((n, (s, e)) for n, s, e in partitions(b.out))
        self.assertEqual(before["kernel"], (0x20000, info["rootfs"]))
        # The same image again: the kernel is a block longer, the root
        # image behind it, and the split follows.
        b, lines = self.run_check(image, dtb, snapshot=False)
        self.assertIn("# after the upgrade", lines)
        after = dict((n, (s, e)) for n, s, e in partitions(b.out))
        self.assertEqual(after["kernel"], (0x20000, info["rootfs"] + 0x10000))
        self.assertEqual(after["rootfs"], (info["rootfs"] + 0x10000, 0x3f0000))
        self.assertEqual(after["rootfs_data"][0], info["rootfs_data"] + 0x10000)

    def test_whole_chip_partition_ioctl(self):
        image = os.path.join(scratch_dir("veska-mtdchar-"), "flash.img")
        mkflash(image)
        # No parser finds a table: the chip is registered whole.
        dtb = board_dtb(flash_node(SIZE, probe=["cmdlinepart"]))
        b, lines = self.run_check(image, dtb, snapshot=True)
        self.assertIn("ok 3 - the partition ioctl adds \"added\"", lines)
        self.assertIn('0x000000100000-0x000000110000 : "added"', lines)


if __name__ == "__main__":
    unittest.main()
