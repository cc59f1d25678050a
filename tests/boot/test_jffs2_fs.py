"""The flash journalling file system mounted by a user program (the jffs2
archive's /init) on a 1 MiB partition of the parallel NOR chip: options
and their refusals, statfs, every name operation read back after a
remount and after a reboot on the same image, images the host's jffs2dump
reads without complaint, filling to -ENOSPC with space coming back after
deletions, and power cuts at flash operations spread over a run of
fsynced writes, each followed by a boot on the cut image."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "jffs2.cpio")
SIZE = 4 << 20
PART, PART_SIZE = 0x100000, 0x100000
EXIT_POWERCUT = 5


class Jffs2Fs(BootTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="veska-jffs2fs-")
        self.img = os.path.join(self.tmp, "flash.img")
        with open(self.img, "wb") as f:
            f.write(b"\xff" * SIZE)
        parts = (("boot", 0, PART, True), ("jffs2", PART, PART_SIZE, False),
                 ("spare", PART + PART_SIZE, SIZE - PART - PART_SIZE, False))
        self.node = flash_node(SIZE, probe=["ofpart"], partitions=parts)
        self.dtbs = {}

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def boot(self, mode, extra=()):
        if mode not in self.dtbs:
            self.dtbs[mode] = board_dtb(self.node, bootargs="machtype=DTB " + mode)
        return boot_flash(self.img, self.dtbs[mode], extra=["-initrd", ARCHIVE] + list(extra), snapshot=False)

    def assertClean(self, b):
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("kernel BUG", b.out)
        self.assertNotIn("not ok", b.out, b.out[-4000:])

    def partition(self):
        with open(self.img, "rb") as f:
            f.seek(PART)
            data = f.read(PART_SIZE)
        path = os.path.join(self.tmp, "part.jffs2")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def jffs2dump(self):
        p = subprocess.run(["jffs2dump", "-b", "-c", "-e", os.path.join(self.tmp, "le.img"), self.partition()],
                           capture_output=True, text=True)
        return p.stdout + p.stderr

    def test_operations_remount_and_reboot(self):
        b = self.boot("ops")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
        dump = self.jffs2dump()
        self.assertNotIn("Wrong", dump)
        self.assertNotIn("CRC failed", dump)
        # 4 bytes at 4090 rewrote 4088-4093; 10 bytes at 4090 reached the page's
        # end, so the whole first page was rewritten, and 0-3 of the second.
        patch = [l for l in dump.splitlines() if "#ino" in l and "Inode" in l]
        self.assertTrue(any(re.search(r"dsize\s+6, offset\s+4088$", l) for l in patch), dump[-3000:])
        self.assertTrue(any(re.search(r"isize\s+8192, csize\s+\d+, dsize\s+4096, offset\s+0$", l) for l in patch))
        self.assertTrue(any(re.search(r"dsize\s+4, offset\s+4096$", l) for l in patch))
        b = self.boot("verify")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])

    def test_fill_to_enospc(self):
        b = self.boot("fill")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])

    def test_power_cuts(self):
        # A full run counts the flash operations.
        clean = self.img + ".clean"
        shutil.copy(self.img, clean)
        b = self.boot("cut", ["-report-flash"])
        self.assertClean(b)
        self.assertIn("jffs2-cut: done", b.out)
        m = re.search(r"^flash-(?:ops|operations)[^:]*: (\d+)$", b.err, re.M)
        ops = int(m.group(1)) if m else 400
        for n in sorted(set([1, 2, 3] + [ops * k // 9 for k in range(1, 9)])):
            shutil.copy(clean, self.img)
            self.boot("cut")  # a first run, uncut, leaves files to keep
            b = self.boot("cut", ["-flash-powercut", str(n)])
            if b.rc != EXIT_POWERCUT:
                continue
            synced = set(re.findall(r"jffs2-cut: synced (c\d+)", b.out))
            cur = re.findall(r"jffs2-cut: synced cur (\d+)", b.out)
            before = re.search(r"jffs2-cut: cur size (\d+)((?: \S+)*)", b.out)
            r = self.boot("cut")
            self.assertClean(r)
            self.assertIn("jffs2-cut: mount 0", r.out, "cut at %d: %s" % (n, r.out[-3000:]))
            self.assertIn("jffs2-cut: done", r.out)
            for name in synced:
                if ("jffs2-cut: %s " % name) in r.out:
                    self.assertIn("jffs2-cut: %s intact" % name, r.out, "cut at %d" % n)
            self.assertNotIn("damaged", r.out.split("jffs2-cut: done")[0], "cut at %d" % n)
            m = re.search(r"jffs2-cut: cur size (\d+)((?: \S+)*)", r.out)
            if m and before:
                self.assertNotIn("mixed", m.group(2), "cut at %d" % n)
            # Nothing damaged but the node the cut stopped.
            dump = self.jffs2dump()
            wrong = [l for l in dump.splitlines() if l.startswith("Wrong")]
            self.assertLessEqual(len(set(wrong)), 3, "cut at %d: %s" % (n, wrong))


if __name__ == "__main__":
    unittest.main()
