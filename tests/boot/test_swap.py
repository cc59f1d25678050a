"""Swap: from a user program on a 16 MiB board whose SPI NOR flash has a
"swap" partition (cut by "mtdparts=") holding a header made by the host's
mkswap (written in the host's little-endian order, so the kernel
byte-swaps it), the archive's /init enables it, checks /proc/swaps, its
poll and the totals, pushes a tmpfs file and a shared anonymous mapping
out to it by locking memory, reads them back, pushes them out again and
switches swap off, which brings them back; on a small partition, private
pages that fill it, half unmapped and replaced, find the freed slots of
its partly used clusters; and the self-tests of areas,
slots, counts, readahead, page I/O and tmpfs pages on the RAM test disk,
whose messages are checked here."""
import os
import shutil
import subprocess
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "swap.cpio")
SIZE = 16 << 20
BOOT = 0x40000
SWAP_SIZE = SIZE - BOOT
LIMIT = 4_000_000_000


def mkswap_area(d, size=SWAP_SIZE):
    """The swap partition's bytes, prepared by the host's mkswap."""
    path = os.path.join(d, "swap.img")
    with open(path, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkswap", "-f", path], check=True, capture_output=True)
    with open(path, "rb") as f:
        return f.read()


class SwapFromUser(BootTestCase):
    @unittest.skipIf(shutil.which("mkswap") is None, "needs mkswap")
    def test_swap_checks_pass(self):
        d = scratch_dir("veska-swap-")
        img = os.path.join(d, "flash.img")
        area = mkswap_area(d)
        # mkswap writes its own byte order: version 1 reads byte-swapped here.
        self.assertEqual(area[1024:1028], b"\x01\x00\x00\x00")
        self.assertEqual(area[4086:4096], b"SWAPSPACE2")
        with open(img, "wb") as f:
            f.write(b"\xff" * BOOT + area)
        b = veska_boot.boot(machine="ar9344", append="board=CPE510 mtdparts=spi0.0:256k(boot)ro,-(swap)",
                            extra=["-m", "16", "-initrd", ARCHIVE,
                                   "-drive", "file=%s,if=mtd,format=raw,snapshot=on" % img],
                            icount_limit=LIMIT, timeout=300)
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        # mtdblock is a non-rotational disk.
        self.assertIn("Adding %uk swap on /dev/swap0.  Priority:-1 extents:1 across:%uk SS" % (
            SWAP_SIZE // 1024 - 4, SWAP_SIZE // 1024 - 4), b.lines())
        for msg in ("swapon: swapfile has holes", "Swap area shorter than signature indicates"):
            self.assertIn(msg, b.lines())
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


    @unittest.skipIf(shutil.which("mkswap") is None, "needs mkswap")
    def test_free_slots_of_partly_used_clusters(self):
        # A 4 MiB "swapfill" partition: four clusters, quick to fill.
        d = scratch_dir("veska-swapfill-")
        img = os.path.join(d, "flash.img")
        fill = 4 << 20
        with open(img, "wb") as f:
            f.write(b"\xff" * BOOT + mkswap_area(d, fill) + b"\xff" * (SIZE - BOOT - fill))
        b = veska_boot.boot(machine="ar9344",
                            append="board=CPE510 mtdparts=spi0.0:256k(boot)ro,4m(swapfill),-(rest)",
                            extra=["-m", "16", "-initrd", ARCHIVE,
                                   "-drive", "file=%s,if=mtd,format=raw,snapshot=on" % img],
                            icount_limit=LIMIT, timeout=300)
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("Out of memory", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("Adding %uk swap on /dev/swap0.  Priority:-1 extents:1 across:%uk SS" % (
            fill // 1024 - 4, fill // 1024 - 4), b.lines())
        self.assertRegex(b.out, r"ok \d+ - swap of partly used clusters took the new pages")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


class SwapSelftests(BootTestCase):
    def test_selftests_and_their_messages(self):
        b, r = selftests("swap", timeout=300)
        self.assertSelftestsPass(b, r)
        lines = b.lines()
        for msg in ("Unable to find swap-space signature",
                    "Unable to handle swap header version 2",
                    "Swap area shorter than signature indicates",
                    "Empty swap-file",
                    "Truncating oversized swap area, only using 2097152k out of 2400000k",
                    "swap_free: Bad swap file entry 3e000001"):
            self.assertTrue(any(l.startswith(msg) for l in lines), msg)
        self.assertTrue(any(l.startswith("swap_free: Bad swap offset entry ") for l in lines), b.out)
        self.assertTrue(any(l.startswith("swap_free: Unused swap offset entry ") for l in lines), b.out)
        self.assertTrue(any(l.startswith("swap_free: Unused swap file entry ") for l in lines), b.out)
        self.assertTrue(any(l.startswith("Read-error on swap-device (") for l in lines), b.out)
        self.assertTrue(any(l.startswith("Write-error on swap-device (") for l in lines), b.out)
        # The truncated area: 524,288 slots less the header.
        self.assertTrue(any(l.startswith("Adding 2097148k swap on /swaptest") and " extents:1 across:2097148k " in l
                            for l in lines), b.out)
        # A swap file in two runs of blocks: two extents spanning both runs.
        self.assertIn("swapon: swapfile has holes", lines)
        self.assertTrue(any(l.startswith("Adding 188k swap on /t_swapfile/swapfile.  Priority:")
                            and l.endswith(" extents:2 across:428k ") for l in lines), b.out)
        # A non-rotational disk with page discards.
        self.assertTrue(any(l.startswith("Adding 2044k swap on ") and l.endswith("across:2044k SSDc")
                            for l in lines), b.out)

    def test_tmpfs_pages_leave_a_zone_the_file_may_not_use(self):
        # With a movable zone the case runs instead of skipping.
        b, r = selftests("swap", append="movablecore=16M", timeout=300)
        self.assertSelftestsPass(b, r)
        case = "swap.tmpfs_page_from_a_disallowed_zone_is_copied"
        self.assertTrue(r.get(case), b.out)
        self.assertFalse(any(l.startswith("ok ") and case in l and "# SKIP" in l for l in b.lines()), b.out)


if __name__ == "__main__":
    unittest.main()
