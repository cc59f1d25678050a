"""A word of the parallel NOR chip that no longer erases (the emulator's
-flash-worn), inside a 1 MiB partition of the flash journalling file
system that the self-test image writes to while its collector runs: when
the block holding the word is erased, the check of the erase reports the
word, the block goes to the bad list with one erase size in bad space, and
writing, reading and a remount go on. The flash left behind is whole for
the host's jffs2dump and for the host's node decoder."""
import os
import re
import shutil
import subprocess
import unittest
import zlib

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir

SIZE = 4 << 20
PART, PART_SIZE, ERASE = 0x100000, 0x100000, 0x10000
# Inside the partition's last block, clear of its clean marker: the first
# block the collector erases once the writes have gone round.
WORN = PART + 15 * ERASE + 0x100
FILE_SIZE, LIVE = 16 * 1024, 16


def clean_marker():
    # The 12-byte clean-marker node: its header CRC is the file system's
    # (seed 0, no final inversion) over the first 8 bytes.
    head = (0x1985).to_bytes(2, "big") + (0x2003).to_bytes(2, "big") + (12).to_bytes(4, "big")
    return head + (zlib.crc32(head, 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, "big")


def file_bytes(n):
    return bytes((n * 31 + off * 7 + (off >> 9)) & 0xFF for off in range(FILE_SIZE))


class Jffs2Worn(BootTestCase):
    def setUp(self):
        self.tmp = scratch_dir("veska-jffs2worn-")
        self.img = os.path.join(self.tmp, "flash.img")
        # Every block of the partition erased and marked clean, so that the
        # first erase of the worn block comes from the collector, not the
        # mount.
        flash = bytearray(b"\xff" * SIZE)
        for off in range(PART, PART + PART_SIZE, ERASE):
            flash[off:off + 12] = clean_marker()
        with open(self.img, "wb") as f:
            f.write(flash)
        parts = (("boot", 0, PART, True), ("jffs2worn", PART, PART_SIZE, False),
                 ("spare", PART + PART_SIZE, SIZE - PART - PART_SIZE, False))
        self.dtb = board_dtb(flash_node(SIZE, partitions=parts))
        self.kernel = veska_boot.image_with_cmdline("machtype=DTB selftest=jffs2_worn", veska_boot.SELFTEST_ELF)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_worn_word_during_live_writes(self):
        b = boot_flash(self.img, self.dtb, kernel=self.kernel, snapshot=False,
                       extra=["-flash-worn", "0x%x" % WORN], icount_limit=6_000_000_000,
                       timeout=300)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("kernel BUG", b.out)
        self.assertIn("ok 1 - jffs2_worn.live_writes_past_a_worn_word", b.out, b.out[-4000:])
        self.assertNotIn("not ok", b.out)
        # The erase check names the word and its offset in the partition,
        # once for the collector's erase and once after the remount.
        msg = "jffs2: Newly-erased block contained word 0x0 at offset 0x%08x" % (WORN - PART)
        self.assertEqual(b.out.count(msg), 2, b.out[-4000:])
        self.assertIn("jffs2_worn: bad block at 0x%08x" % ((WORN - PART) & ~(ERASE - 1)), b.out)
        written = int(re.search(r"jffs2_worn: (\d+) files written", b.out).group(1))

        with open(self.img, "rb") as f:
            f.seek(PART)
            part = f.read(PART_SIZE)
        self.assertEqual(part[WORN - PART:WORN - PART + 4], b"\0\0\0\0")
        path = os.path.join(self.tmp, "part.jffs2")
        with open(path, "wb") as f:
            f.write(part)
        p = subprocess.run(["jffs2dump", "-b", "-c", "-e", os.path.join(self.tmp, "le.img"), path],
                           capture_output=True, text=True)
        dump = p.stdout + p.stderr
        # Its one complaint is the worn word itself, in the bad block.
        wrong = set(l for l in dump.splitlines() if l.startswith("Wrong"))
        self.assertEqual(wrong, {"Wrong bitmask  at  0x%08x, 0x0000" % (WORN - PART)}, dump[-2000:])
        self.assertNotIn("CRC failed", dump)
        # The host's reading of the nodes holds the files the run left.
        out = os.path.join(self.tmp, "tree")
        os.mkdir(out)
        d = subprocess.run([veska_boot.tool("jffs2-lzma"), "decode", path, out], capture_output=True, text=True)
        self.assertEqual(d.returncode, 0, d.stderr)
        live = sorted(int(n[1:]) for n in os.listdir(out))
        self.assertEqual(live, list(range(written - LIVE, written + 1)), d.stdout[-2000:])
        for n in live:
            with open(os.path.join(out, "w%d" % n), "rb") as f:
                self.assertEqual(f.read(), file_bytes(n), "w%d" % n)


if __name__ == "__main__":
    unittest.main()
