"""The root mount: its options in the self-test image's option table, and
root= names resolved and passed to the mount as a boot shows them."""
import re
import tempfile
import unittest

from veska_boot import EXIT_RESET, BootTestCase, boot, selftests

APPEND = "lpj=1000000"


class RootDev(BootTestCase):
    def test_option_table(self):
        b, r = selftests("root_dev", append=APPEND)
        self.assertSelftestsPass(b, r)
        self.assertTrue(r.get("root_dev.options_in_the_table"), b.out)

    def test_rootfs_backing(self):
        # The built-in default line lists "squashfs,jffs2" last: ramfs.
        b, r = selftests("root_dev.rootfs_backing_follows_the_options", append=APPEND)
        self.assertSelftestsPass(b, r)
        self.assertIn("# rootfs on ramfs", b.lines())

    def test_root_names_reach_the_mount(self):
        # Without "/init" in rootfs the root is mounted; this board has no
        # flash, so each boot ends in the root-mount panic with the name and
        # number it resolved: the block root's device cannot be opened
        # (-ENXIO), and the flash name names no MTD device (-ENOENT through
        # the path lookup of the block file system tried first).
        cases = [
            ("", '"(null)" or unknown-block(0,0)', "unknown-block(0,0)", -6),
            ("root=mtd:rootfs", '"mtd:rootfs" or unknown-block(0,0)', "unknown-block(0,0)", -2),
            ("root=/dev/mtdblock2", '"mtdblock2" or unknown-block(0,0)', "unknown-block(0,0)", -6),
            ("root=1f02", '"1f02" or unknown-block(31,2)', "unknown-block(31,2)", -6),
            ("root=31:2 rootfstype=ramfs rootdelay=1", '"31:2" or unknown-block(31,2)', "unknown-block(31,2)", -6),
            ("root=PARTUUID= rootwait", '"PARTUUID=" or unknown-block(0,0)', "unknown-block(0,0)", -6),
        ]
        for append, cannot, on, error in cases:
            with self.subTest(append=append):
                b = boot(append=APPEND + " keep_bootcon " + append)
                self.assertIn("VFS: Cannot open root device %s: error %d" % (cannot, error), b.out)
                self.assertIn('Please append a correct "root=" boot option; here are the available partitions:',
                              b.out)
                self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs on " + on, b.out)
                self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)
                if "rootdelay" in append:
                    # The mount comes a second after the message.
                    stamps = {}
                    for line in b.raw.replace("\r\n", "\n").splitlines():
                        m = re.match(r"^\[ *(\d+\.\d+)\] (Waiting 1 sec|VFS: Cannot open)", line)
                        if m:
                            stamps[m.group(2)] = float(m.group(1))
                    self.assertGreaterEqual(stamps["VFS: Cannot open"] - stamps["Waiting 1 sec"], 1.0, b.out)
        # A RAM disk without "/init" makes the first RAM disk the root device.
        with tempfile.NamedTemporaryFile(suffix=".cpio") as junk:
            junk.write(b"not an archive")
            junk.flush()
            b = boot(append=APPEND + " keep_bootcon", extra=["-initrd", junk.name])
        self.assertIn("Initramfs unpacking failed: junk in compressed archive", b.out)
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)", b.out)
        b = boot(append=APPEND + " keep_bootcon root=PARTUUID= rootwait")
        self.assertIn("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"
                      "Disabling rootwait; root= is invalid.", b.out)


if __name__ == "__main__":
    unittest.main()
