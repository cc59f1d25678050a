"""The firmware image `make run` boots: the TL-WDR4300 row over emulated SPI
NOR, the TP-Link partitions with the split of "rootfs", the squashfs root on
mtdblock2 mounted read-only, /etc/preinit making the overlay of it and of
the journalling file system on "rootfs_data" the root, mounting /tmp and
running the project's /init from it, and the board powered off with status
0."""
import os
import shutil
import struct
import unittest

from veska_boot import ELF, BootTestCase, boot, scratch_dir

IMAGE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "flash-image.bin")


class Firmware(BootTestCase):
    def test_make_run_boots_from_flash(self):
        b = boot(ELF, machine="ar9344", append="board=TL-WDR4300",
                 extra=("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % IMAGE))
        out = b.out
        self.assertIn("MIPS: machine is TP-LINK TL-WDR3600/4300/4310", out)
        self.assertIn("m25p80 spi0.0: mx25l6405d (8192 Kbytes)", out)
        self.assertIn('Creating 5 MTD partitions on "spi0.0":', out)
        for name in ("u-boot", "kernel", "rootfs", "rootfs_data", "art", "firmware"):
            self.assertIn(' : "%s"' % name, out)
        self.assertIn("mtd: device 2 (rootfs) set to be root filesystem", out)
        self.assertIn("VFS: Mounted root (squashfs filesystem) readonly on device 31:2.", out)
        self.assertIn("console [ttyS0] enabled", out)
        self.assertRegex(out, r"\nok 1 - the first program is pid 1\n")
        self.assertRegex(out, r"\n1\.\.\d+\n")
        self.assertNotIn("not ok", out)
        self.assertIn("reboot: Power down", out)
        self.assertEqual(b.rc, 0, out[-2000:])

    def test_root_named_on_the_command_line(self):
        # The flash root named by device file, by number and with rootwait
        # mounts the same squashfs image as the partition parser's choice.
        for append in ("root=/dev/mtdblock2", "root=1f02", "root=/dev/mtdblock2 rootwait"):
            with self.subTest(append=append):
                b = boot(ELF, machine="ar9344", append="board=TL-WDR4300 " + append,
                         extra=("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % IMAGE))
                self.assertIn("VFS: Mounted root (squashfs filesystem) readonly on device 31:2.", b.out)
                self.assertRegex(b.out, r"\nok 1 - the first program is pid 1\n")
                self.assertEqual(b.rc, 0, b.out[-2000:])

    def test_root_failure_lists_the_flash_disks(self):
        # A root= naming no device ends in the listing of every disk: the
        # mtdblock numbers as four hex digits padded to nine, sizes in KiB.
        b = boot(ELF, machine="ar9344", append="board=TL-WDR4300 root=/dev/mtdblock9",
                 extra=("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % IMAGE))
        out = b.out
        self.assertIn('Please append a correct "root=" boot option; here are the available partitions:', out)
        self.assertRegex(out, r"\n1f00      +128 mtdblock0  \(driver\?\)\n")
        self.assertRegex(out, r"\n1f05      +8000 mtdblock5  \(driver\?\)\n")

    def test_root_is_writable_across_boots(self):
        # The first boot formats "rootfs_data" (it starts with the end
        # marker) and preinit makes its layer directories there; the second
        # boot finds them and formats nothing.
        d = scratch_dir("veska-firmware-")
        try:
            img = os.path.join(d, "flash.bin")
            shutil.copy(IMAGE, img)
            boots = [boot(ELF, machine="ar9344", append="board=TL-WDR4300",
                          extra=("-drive", "file=%s,if=mtd,format=raw" % img)) for _ in range(2)]
            with open(img, "rb") as f:
                flash = f.read()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        for i, b in enumerate(boots):
            with self.subTest(boot=i + 1):
                self.assertIn("preinit: root is the overlay of /rom and rootfs_data", b.out)
                self.assertRegex(b.out, r"\nok 1 - the first program is pid 1\n")
                self.assertNotIn("not ok", b.out)
                self.assertEqual(b.rc, 0, b.out[-2000:])
        erased = "jffs2_build_filesystem(): erasing all blocks after the end marker... done."
        self.assertIn(erased, boots[0].out)
        self.assertNotIn(erased, boots[1].out)
        self.assertEqual(set(dirent_names(flash)) & {"upper", "work"}, {"upper", "work"})


def dirent_names(flash):
    """The names of the journalling file system's directory-entry nodes
    (magic 0x1985, type 0xe001; the name length at 28, the name after the
    40-byte header)."""
    names = []
    at = flash.find(b"\x19\x85\xe0\x01")
    while at >= 0:
        if at % 4 == 0 and at + 40 <= len(flash):
            nsize = flash[at + 28]
            names.append(flash[at + 40:at + 40 + nsize].decode("latin-1"))
        at = flash.find(b"\x19\x85\xe0\x01", at + 4)
    return names


if __name__ == "__main__":
    unittest.main()
