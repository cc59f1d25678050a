"""The flash journalling file system mounted by a user program (the jffs2
archive's /init) on a 1 MiB partition of the parallel NOR chip: options
and their refusals, statfs, every name operation read back after a
remount and after a reboot on the same image, images the host's jffs2dump
reads without complaint and whose lzma nodes the host's decoder reads back
as the files written, filling to -ENOSPC with space coming back after
deletions, and power cuts at flash operations spread over a run of
fsynced writes, each followed by a boot on the cut image."""
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import unittest
import zlib

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("ops", "fill", "power_cuts", "power_cut_table", "power_cut_spread")

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "jffs2.cpio")
SIZE = 4 << 20
PART, PART_SIZE = 0x100000, 0x100000
EXIT_POWERCUT = 5


class Jffs2Fs(BootTestCase):
    def setUp(self):
        self.tmp = scratch_dir("veska-jffs2fs-")
        self.img = os.path.join(self.tmp, "flash.img")
        with open(self.img, "wb") as f:
            f.write(b"\xff" * SIZE)
        parts = (("boot", 0, PART, True), ("jffs2", PART, PART_SIZE, False),
                 ("spare", PART + PART_SIZE, SIZE - PART - PART_SIZE, False))
        self.node = flash_node(SIZE, probe=["ofpart"], partitions=parts)
        self.dtbs = {}

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def boot(self, mode, extra=(), img=None):
        if mode not in self.dtbs:
            self.dtbs[mode] = board_dtb(self.node, bootargs="machtype=DTB " + mode)
        return boot_flash(img or self.img, self.dtbs[mode], extra=["-initrd", ARCHIVE] + list(extra),
                          snapshot=False)

    def assertClean(self, b):
        self.assertNotIn("Kernel panic", b.out, b.out[-2500:])
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("kernel BUG", b.out)
        self.assertNotIn("Kernel bug", b.out, b.out[-2500:])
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

    def decoded(self):
        """The partition read by the host's node decoder: every node's CRCs
        checked, the lzma and byte-run data decoded with the LZMA SDK and
        the kernel's properties, the tree rebuilt in a directory. Returns
        the directory, the listing (path: (mode, uid, gid, size)) and the
        node counts."""
        out = os.path.join(self.tmp, "decoded")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        p = subprocess.run([veska_boot.tool("jffs2-lzma"), "decode", self.partition(), out], capture_output=True,
                           text=True)
        self.assertEqual(p.returncode, 0, p.stderr + p.stdout[-2000:])
        lines = p.stdout.splitlines()
        counts = dict(zip(lines[-1].split()[::2], map(int, lines[-1].split()[1::2])))
        listing = {}
        for line in lines[:-1]:
            path, mode, uid, gid, size = line.split()
            listing[path] = (int(mode, 8), int(uid), int(gid), int(size))
        return out, listing, counts

    def check_decoded_tree(self, extra_files=()):
        """What "ops" (and "verify") wrote, as the host decodes it."""
        out, listing, counts = self.decoded()
        # The files were written with the default compressor choice: their
        # pages went to the flash as lzma.
        self.assertGreater(counts["lzma"], 25, counts)

        def pattern(seed, n):
            return bytes((i * 7 + (i >> 9) + seed * 13) & 0xFF for i in range(n))

        files = {"/f%d" % n: pattern(n, n) for n in (0, 1, 4095, 4096, 4097, 100000)}
        files.update({"/hard": pattern(4096, 4096), "/d/e/leaf": b"leaf\n", "/victim": b"mover\n",
                      "/xa": b"b\n", "/xb": b"a\n", "/whnew": b"white\n",
                      "/trunc": pattern(3, 5000) + bytes(4000)})
        patch = bytearray(pattern(5, 8192))
        patch[4090:4100] = b"0123456789"
        files["/patch"] = bytes(patch)
        files.update(extra_files)
        for path, want in files.items():
            with open(out + path, "rb") as f:
                self.assertEqual(f.read(), want, path)
            self.assertEqual(listing[path][3], len(want), path)
        self.assertEqual(os.readlink(out + "/link"), "f4097")
        special = {"/d": (0o40755, 0), "/d/e": (0o40700, 0), "/link": (0o120777, 5), "/tty": (0o20600, 0),
                   "/wh": (0o20000, 0), "/fifo": (0o10644, 0)}
        for path, (mode, size) in special.items():
            self.assertEqual((listing[path][0], listing[path][3]), (mode, size), path)
        self.assertEqual(listing["/f1"][0], 0o104711)
        self.assertEqual(listing["/f4095"][1:3], (1234, 567))
        self.assertEqual(sorted(listing), sorted(set(files) | set(special)))

    def test_operations_remount_and_reboot(self):
        b = self.boot("ops")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
        self.check_decoded_tree()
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
        self.check_decoded_tree({"/more": bytes((i * 7 + (i >> 9) + 9 * 13) & 0xFF for i in range(20000))})

    def test_extended_attributes(self):
        b = self.boot("xattr")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
        # Loading past the budget unloads data down to 4/5 of its use.
        runs = [(int(a), int(b_)) for a, b_ in
                re.findall(r"reclaim_xattr_datum: xdatum_mem_usage from (\d+) byte to (\d+) byte", b.out)]
        self.assertTrue(runs, b.out[-3000:])
        self.assertTrue(all(before >= 32768 for before, _ in runs), runs)
        self.assertTrue(any(after * 5 <= before * 4 for before, after in runs), runs)
        dump = self.jffs2dump()
        self.assertNotIn("Wrong", dump)
        # One datum for the pair both files share, a reference for each.
        shared = re.findall(r"Xattr\s+node at \S+ totlen \S+ xid\s+(\d+), version\s+\d+, name_len\s+\d+, name shared",
                            dump)
        self.assertEqual(len(shared), 1, dump[-3000:])
        refs = re.findall(r"Xref\s+node at \S+ totlen \S+ xid\s+%s, xseqno\s+(\d+)" % shared[0], dump)
        self.assertEqual(len([s for s in refs if int(s) % 2 == 0]), 2, refs)
        # The removal is a reference with an odd sequence number.
        self.assertEqual(len([s for s in refs if int(s) % 2 == 1]), 1, refs)

    def image_with_xattrs(self, summary):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "d"))
        for name, text in (("f", "hi\n"), ("g", "ho\n")):
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
            os.setxattr(os.path.join(tree, name), "user.color", b"blue")
        os.setxattr(os.path.join(tree, "g"), "user.size", b"large")
        os.setxattr(os.path.join(tree, "d"), "user.dir", b"yes")
        img = os.path.join(self.tmp, "x.jffs2")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "0x10000", "-p", "-r", tree, "-o", img, "-x", "zlib", "-x", "lzo",
                        "--with-xattr"], check=True)
        if summary:
            subprocess.run(["sumtool", "-b", "-e", "0x10000", "-i", img, "-o", img + ".sum"], check=True)
            img += ".sum"
        with open(img, "rb") as f:
            data = f.read()
        with open(self.img, "r+b") as f:
            f.seek(PART)
            f.write(data)

    def test_host_image_with_attributes(self):
        for summary in (False, True):
            with open(self.img, "wb") as f:
                f.write(b"\xff" * SIZE)
            shutil.rmtree(os.path.join(self.tmp, "tree"), ignore_errors=True)
            self.image_with_xattrs(summary)
            b = self.boot("image")
            self.assertClean(b)
            self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
            self.assertIn("3 of xdatum", b.out)

    def test_data_nodes_with_sizes_that_disagree(self):
        # An image the host's tool made, one data node (the file's third
        # page) changed with its node CRC made to match: refused before it
        # sizes a buffer, the other pages read as written, nothing warns.
        tree = os.path.join(self.tmp, "pages")
        os.makedirs(tree)

        def pattern(seed, n):
            return bytes((i * 7 + (i >> 9) + seed * 13) & 0xFF for i in range(n))

        with open(os.path.join(tree, "big"), "wb") as f:
            f.write(b"".join(pattern(p, 4096) for p in range(5)))
        img = os.path.join(self.tmp, "pages.jffs2")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "0x10000", "-p", "-m", "none", "-r", tree, "-o", img], check=True)
        with open(img, "rb") as f:
            image = f.read()
        ino = at = None
        ofs = 0
        while ofs + 12 <= len(image):
            magic, ntype, totlen = struct.unpack_from(">HHI", image, ofs)
            if magic != 0x1985:
                ofs += 4
                continue
            if ntype == 0xE001 and image[ofs + 40:ofs + 40 + image[ofs + 28]] == b"big":
                ino = struct.unpack_from(">I", image, ofs + 20)[0]
            if ntype == 0xE002 and struct.unpack_from(">I", image, ofs + 44)[0] == 8192:
                at = ofs
            ofs += (totlen + 3) & ~3
        self.assertIsNotNone(ino)
        self.assertEqual(struct.unpack_from(">I", image, at + 12)[0], ino)
        fields = {"csize": 48, "dsize": 52, "offset": 44, "isize": 28}
        cases = [("csize", 0x7FFFFF00, True), ("csize", 4097, True), ("dsize", 0x7FFFFF00, True),
                 ("dsize", 4097, True), ("offset", 8193, True), ("offset", 0x7FFFFF00, True),
                 ("isize", 8191, True), ("isize", 8192, False)]

        def run(case):
            field, value, refused = case
            node = bytearray(image)
            struct.pack_into(">I", node, at + fields[field], value)
            crc = zlib.crc32(bytes(node[at:at + 60]), 0xFFFFFFFF) ^ 0xFFFFFFFF
            struct.pack_into(">I", node, at + 64, crc)
            flash = "%s.%s.%x" % (self.img, field, value)
            with open(flash, "wb") as f:
                f.write(b"\xff" * PART + bytes(node) + b"\xff" * (SIZE - PART - len(node)))
            b = self.boot("pages", img=flash)
            os.remove(flash)
            return case, b

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for (field, value, refused), b in results:
            what = "%s 0x%x" % (field, value)
            self.assertClean(b)
            self.assertNotIn("WARNING", b.out, what)
            pages = dict(re.findall(r"jffs2-page: (\d) (.*)", b.out))
            for p in (0, 1, 3, 4):
                self.assertEqual(pages.get(str(p)), "4096 data", "%s: page %d" % (what, p))
            # The refused node's page: a hole, or the read's -EIO.
            self.assertIn(pages.get("2"), ("4096 zeros", "-5 other") if refused else ("4096 data",), what)
            self.assertEqual("read_dnode: inode node header CRC is corrupted at 0x%06x" % at in b.out, refused,
                             what + b.out[-2000:])

    def test_overlay_upper_layer(self):
        for _ in range(2):
            b = self.boot("overlay")
            self.assertClean(b)
            self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
        self.assertIn("the change survives a reboot", b.out)

    def test_reserve_pool(self):
        b = self.boot("pool")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])

    @veska_parts.part("fill")
    def test_fill_to_enospc(self):
        b = self.boot("fill")
        self.assertClean(b)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-3000:])
        dump = self.jffs2dump()
        self.assertNotIn("Wrong", dump)
        # The blocks the kernel closed end in their summaries.
        self.assertGreater(dump.count("Inode Sum  node"), 3, dump[-2000:])

    def check_after_cut(self, cut, r, what):
        """The boot after a cut: a clean mount, every file whose fsync
        completed intact, each page of "cur" of the last synced generation
        or the one after it, and writing goes on."""
        self.assertClean(r)
        self.assertIn("jffs2-cut: mount 0", r.out, "%s: %s" % (what, r.out[-3000:]))
        self.assertIn("jffs2-cut: done", r.out, what)
        report = r.out.split("jffs2-cut: done")[0]
        synced = set(re.findall(r"jffs2-cut: synced (c\d+)", cut.out))
        unlinking = set(re.findall(r"jffs2-cut: unlinking (c\d+)", cut.out))
        for name in synced - unlinking:
            self.assertIn("jffs2-cut: %s intact" % name, report, what)
        self.assertNotIn("damaged", report, what)
        start = re.search(r"jffs2-cut: cur size (\d+)((?: \S+)*)", cut.out)
        gens = [int(g) for g in re.findall(r"jffs2-cut: synced cur (\d+)", cut.out)]
        last = gens[-1] if gens else (int(start.group(2).split()[0]) if start and start.group(2).split() else 0)
        m = re.search(r"jffs2-cut: cur size (\d+)((?: \S+)*)", r.out)
        if m and m.group(2).strip():
            pages = m.group(2).split()
            self.assertNotIn("mixed", pages, what)
            for g in pages:
                self.assertIn(int(g), (last, (last + 1) & 0xFF), "%s: cur %s, last synced %d" % (what, pages, last))

    def churn(self):
        # Runs that churn the flash until the collector and the eraser work
        # during the run that is cut.
        for _ in range(8):
            b = self.boot("cut")
            self.assertClean(b)
            self.assertIn("jffs2-cut: done", b.out)

    def check_setting(self, cut, r, what):
        """The setting saved through the overlay: the last one the cut run
        saved (or had at its start), or the one whose save the cut stopped."""
        start = re.search(r"jffs2-cut: setting (\S+)", cut.out)
        saved = re.findall(r"jffs2-cut: saved setting (\d+)", cut.out)
        last = int(saved[-1]) if saved else (int(start.group(1)) if start and start.group(1).isdigit() else 0)
        now = re.search(r"jffs2-cut: setting (\S+)", r.out).group(1)
        self.assertIn(now, (str(last), str(last + 1)), "%s: setting %s, last saved %d" % (what, now, last))

    @veska_parts.part("power_cuts")
    def test_power_cuts(self):
        self.churn()
        # Every block but the one being filled was closed with its summary,
        # also those that a mount found partly written and filled further.
        dump = self.jffs2dump()
        used = set(int(a, 16) >> 16 for a in re.findall(r"(?:Inode|Dirent)\s+node at 0x([0-9a-f]+)", dump))
        summed = set(int(a, 16) >> 16 for a in re.findall(r"Inode Sum  node at 0x([0-9a-f]+)", dump))
        self.assertGreater(len(used), 4)
        self.assertLessEqual(len(used - summed), 1, (sorted(used), sorted(summed)))
        base = self.img + ".base"
        shutil.copy(self.img, base)
        b = self.boot("cut", ["-report-flash"])
        self.assertIn("jffs2-cut: done", b.out)
        self.assertIn("jffs2: ", b.out)
        ops = int(re.search(r"^flash-ops: (\d+)$", b.err, re.M).group(1))
        self.assertGreater(ops, 50)
        cuts = sorted(set([1, 2, 3, 5] + [ops * k // 12 for k in range(1, 12)] + [ops - 1]))
        done = 0
        for i, n in enumerate(cuts):
            shutil.copy(base, self.img)
            cut = self.boot("cut", ["-flash-powercut", str(n)])
            self.assertEqual(cut.rc, EXIT_POWERCUT, "cut at %d: %s" % (n, cut.err[-500:]))
            done += 1
            if i % 2:
                # A second cut, early in the recovery boot.
                again = self.boot("cut", ["-flash-powercut", "2"])
                self.assertNotIn("Oops", again.out)
                self.assertNotIn("Kernel panic", again.out)
            r = self.boot("cut")
            self.check_after_cut(cut, r, "cut at %d" % n)
            self.check_setting(cut, r, "cut at %d" % n)
            # Nothing damaged but what the cuts stopped: the dump's complaints
            # gather at one place per cut (a cut node, and the dump's own
            # stepping through it).
            wrong = [l for l in self.jffs2dump().splitlines() if l.startswith("Wrong")]
            spots = sorted(set(int(a, 16) for a in re.findall(r"at\s+0x([0-9a-f]+)", "\n".join(wrong))))
            places = sum(1 for k, a in enumerate(spots) if k == 0 or a - spots[k - 1] > 256)
            self.assertLessEqual(places, 2 if i % 2 else 1, "cut at %d: %s" % (n, wrong))
        self.assertGreater(done, 10)

    @veska_parts.part("power_cut_table")
    def test_power_cut_table(self):
        # Cuts during the first writes of a run (the overlay's work directory
        # made anew, the setting saved through it).
        self.power_cut_table(spread=False)

    @veska_parts.part("power_cut_spread")
    def test_power_cut_spread(self):
        # Cuts spread over the writes the later runs go on filling and close
        # with summaries.
        self.power_cut_table(spread=True)

    def power_cut_table(self, spread):
        # Each cut is followed by four boots: a boot's first writes after
        # the mount, and the mounts of blocks closed with gaps left by it.
        self.churn()
        base = self.img + ".base"
        shutil.copy(self.img, base)
        b = self.boot("cut", ["-report-flash"])
        ops = int(re.search(r"^flash-ops: (\d+)$", b.err, re.M).group(1))
        first = [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987]
        cuts = sorted(set(ops * k // 16 for k in range(1, 16)) - set(first)) if spread else first

        def run(n):
            img = "%s.%d" % (self.img, n)
            shutil.copy(base, img)
            cut = self.boot("cut", ["-flash-powercut", str(n)], img=img)
            boots = [self.boot("cut", img=img) for _ in range(4)]
            os.remove(img)
            return n, cut, boots

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cuts))
        for n, cut, boots in results:
            what = "cut at %d of %d" % (n, ops)
            self.assertEqual(cut.rc, EXIT_POWERCUT, "%s: %s" % (what, cut.err[-500:]))
            # Each boot finds what the one before it synced.
            prev = cut
            for k, r in enumerate(boots, 1):
                self.check_after_cut(prev, r, "%s, boot %d" % (what, k))
                self.check_setting(prev, r, "%s, boot %d" % (what, k))
                self.assertIn("jffs2-cut: overlay 0", r.out, "%s, boot %d" % (what, k))
                self.assertEqual(r.rc, EXIT_HALT, "%s, boot %d: %s" % (what, k, r.out[-3000:]))
                prev = r


if __name__ == "__main__":
    veska_parts.main(PARTS)
