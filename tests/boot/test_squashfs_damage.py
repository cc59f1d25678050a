"""Damaged compressed read-only images: mksquashfs makes base images of a
small tree (compressed, and with its tables stored uncompressed), the host
damages them, and the archive's /init writes each damaged image to a flash
partition of the device-tree board, mounts it, walks it (every name looked
up and listed, every file read, every link read) and unmounts it.

A table of images damaged at offsets computed from the image's own tables
(an inode's type and fragment, the inode table, a directory's group and
name sizes, a fragment block and its entry, a data block and its length
word) checks that each damaged access gives an error and the rest reads
as before; a seeded sweep of thousands of images damaged at random in
their inode and directory tables, data blocks and other tables checks that
every boot ends without an oops."""
import concurrent.futures
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import unittest

import veska_boot
from flash_fixture import board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
PROGRAM = os.path.join(TARGET, "user", "squashfs_damage")
MKINITRAMFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "mkinitramfs")
FLASH_SIZE = 4 << 20
PART, PART_SIZE = 0x100000, 0x80000
MTIME = 1700000000

# The base images: every table compressed; inode and directory tables
# stored as they are (so that damage reaches their parsers, not only the
# decoder); everything stored as it is.
BASES = (
    ["-comp", "xz"],
    ["-comp", "xz", "-noI", "-noId"],
    ["-comp", "xz", "-noI", "-noD", "-noF", "-noId"],
)

# The sweep: seeds, images a boot. Each boot checks its images in turn.
SWEEP_SEED = 105
SWEEP_BOOTS = 4
SWEEP_IMAGES = 520

# The names every image is probed for, whatever its listings show.
PROBES = ("/mnt/a", "/mnt/frag", "/mnt/big", "/mnt/empty", "/mnt/link", "/mnt/longlink", "/mnt/d/e/leaf",
          "/mnt/many/entry-000", "/mnt/many/entry-039", "/mnt/idx/000-" + "n" * 76, "/mnt/idx/119-" + "n" * 76)

FAILURE = ("Oops", "Kernel panic", "Unable to handle kernel", "Unhandled kernel", "BUG:", "Kernel bug",
           "WARNING:", "Fatal exception")


def pattern(n, seed):
    return bytes((i * 7 + (i >> 8) + seed) & 0xFF for i in range(n))


def make_tree(top):
    t = os.path.join(top, "t")
    os.makedirs(os.path.join(t, "d", "e"))
    os.makedirs(os.path.join(t, "many"))
    files = {"a": pattern(100, 1), "frag": pattern(5000, 2), "big": pattern(20000, 3), "empty": b"",
             "d/e/leaf": b"leaf\n"}
    for name, body in files.items():
        with open(os.path.join(t, name), "wb") as f:
            f.write(body)
    for i in range(40):
        with open(os.path.join(t, "many", "entry-%03d" % i), "wb") as f:
            f.write(pattern(i * 7, i))
    # Names long enough that the listing spans metadata blocks: the
    # directory gets an index, which lookups and resumed listings use.
    os.makedirs(os.path.join(t, "idx"))
    for i in range(120):
        open(os.path.join(t, "idx", "%03d-" % i + "n" * 76), "w").close()
    os.symlink("a", os.path.join(t, "link"))
    os.symlink("y" * 300, os.path.join(t, "longlink"))
    os.mkfifo(os.path.join(t, "fifo"))
    for root, dirs, names in os.walk(t):
        for n in dirs + names:
            os.utime(os.path.join(root, n), (MTIME, MTIME), follow_symlinks=False)
    return t


class Image:
    """A squashfs image and what its tables say, read the way the kernel
    reads them."""

    def __init__(self, data):
        self.data = bytearray(data)
        (magic, self.inodes, _, self.block_size, self.fragments, _, self.block_log, self.flags, _, _, _,
         self.root, self.bytes_used, self.id_table, _, self.inode_table, self.dir_table, self.frag_table,
         self.lookup_table) = struct.unpack_from("<IIIIIHHHHHHQQQQQQQQ", data, 0)
        assert magic == 0x73717368

    def meta_block(self, pos):
        """(content, stored length with header, stored uncompressed)."""
        hdr = struct.unpack_from("<H", self.data, pos)[0]
        size = hdr & 0x7FFF or 0x8000
        raw = bytes(self.data[pos + 2:pos + 2 + size])
        if hdr & 0x8000:
            return raw, size + 2, True
        return lzma.decompress(raw, format=lzma.FORMAT_XZ), size + 2, False

    def meta(self, start, block, offset, length):
        """`length` bytes of the metadata at (block, offset) after `start`,
        and the image offset of each byte (None where compressed)."""
        out, where = b"", []
        pos = start + block
        while len(out) < length:
            content, stored, plain = self.meta_block(pos)
            take = content[offset:offset + length - len(out)]
            out += take
            where += [pos + 2 + offset + i if plain else None for i in range(len(take))]
            pos += stored
            offset = 0
        return out, where

    def inode(self, ref):
        """(type, fields at their offsets, image offset of byte 0 or None)."""
        block, offset = ref >> 16, ref & 0xFFFF
        head, where = self.meta(self.inode_table, block, offset, 128)
        return struct.unpack_from("<H", head)[0], head, where

    def entries(self, dir_ref):
        """The directory's names: name -> (inode ref, image offset of the
        entry or None), and the image offset of the first group header."""
        itype, head, _ = self.inode(dir_ref)
        if itype == 1:
            start, _, size, offset, _ = struct.unpack_from("<IIHHI", head, 16)
        else:
            _, size, start, _, _, offset = struct.unpack_from("<IIIIHH", head, 16)
        listing, where = self.meta(self.dir_table, start, offset, size - 3)
        names, at = {}, 0
        while at < len(listing):
            count, gstart, _ = struct.unpack_from("<III", listing, at)
            first = where[at] if at == 0 else None
            at += 12
            for _ in range(count + 1):
                eoff, _, _, nsize = struct.unpack_from("<HhHH", listing, at)
                name = listing[at + 8:at + 9 + nsize].decode()
                names[name] = ((gstart << 16) | eoff, where[at])
                at += 9 + nsize
            if first is not None:
                names.setdefault("", (None, first))
        return names

    def file(self, name, dir_ref=None):
        ref = self.entries(dir_ref or self.root)[name][0]
        itype, head, where = self.inode(ref)
        assert itype == 2, itype
        start, frag, fofs, size = struct.unpack_from("<IIII", head, 16)
        nblocks = size // self.block_size if frag != 0xFFFFFFFF else (size + self.block_size - 1) // self.block_size
        words = struct.unpack_from("<%dI" % nblocks, head, 32) if nblocks else ()
        return {"ref": ref, "where": where, "start": start, "frag": frag, "frag_offset": fofs, "size": size,
                "blocks": words}

    def fragment_entry(self, index):
        """(start, size word, image offset of the entry or None)."""
        ptr = struct.unpack_from("<Q", self.data, self.frag_table + 8 * (index // 512))[0]
        raw, where = self.meta(ptr, 0, (index % 512) * 16, 16)
        start, size = struct.unpack_from("<QI", raw)
        return start, size, where[0]

    def table_starts(self):
        """Where the tables after the directory table begin: the first
        metadata block each index points at, and the indexes themselves."""
        starts = []
        for table in (self.frag_table, self.lookup_table, self.id_table):
            if table != 0xFFFFFFFFFFFFFFFF and table + 8 <= len(self.data):
                starts += [table, struct.unpack_from("<Q", self.data, table)[0]]
        return min(s for s in starts if s > self.dir_table)


def mksquashfs(tree, options, out):
    subprocess.run(["mksquashfs", tree, out, "-noappend", "-all-root", "-no-xattrs", "-b", "4096", "-always-use-fragments", "-quiet",
                    "-no-progress", "-mkfs-time", str(MTIME)] + options, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return Image(f.read())


def patch(offset, data):
    return "%d:%s" % (offset, bytes(data).hex())


def random_damage(rng, img):
    """1-3 random patches, most in the inode and directory tables."""
    tables = img.table_starts()
    regions = [("inode", img.inode_table, img.dir_table, 35), ("dir", img.dir_table, tables, 30),
               ("data", 96, img.inode_table, 20), ("tables", tables, img.bytes_used, 12), ("super", 0, 96, 3)]
    patches, kinds = [], []
    for _ in range(rng.choice((1, 1, 2, 3))):
        name, lo, hi, _ = rng.choices(regions, weights=[r[3] for r in regions])[0]
        if hi <= lo:
            continue
        at = rng.randrange(lo, hi)
        kind = rng.randrange(6)
        if kind == 0:
            data = [img.data[at] ^ (1 << rng.randrange(8))]
        elif kind == 1:
            data = [rng.randrange(256)]
        elif kind == 2:
            word = rng.choice((0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF, 0x8000, rng.randrange(1 << 16),
                               rng.randrange(1 << 32), len(img.data) + rng.randrange(1 << 12)))
            data = list(struct.pack("<I", word))
        elif kind == 3:
            data = [0] * rng.randrange(1, 33)
        elif kind == 4:
            data = [0xFF] * rng.randrange(1, 33)
        else:
            data = [rng.randrange(256) for _ in range(rng.randrange(2, 17))]
        patches.append(patch(at, data))
        kinds.append(name)
    return patches, kinds


class SquashfsDamage(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch_dir("veska-sqfs-damage-")
        tree = make_tree(cls.tmp)
        cls.bases = [mksquashfs(tree, opts, os.path.join(cls.tmp, "base%d" % i)) for i, opts in enumerate(BASES)]
        for i, img in enumerate(cls.bases):
            assert img.bytes_used <= PART_SIZE
        node = flash_node(FLASH_SIZE, probe=["ofpart"], partitions=(("boot", 0, PART, True),
                                                                     ("sqfs", PART, PART_SIZE, False)))
        cls.dtbs = {v: board_dtb(node, bootargs="machtype=DTB sqfspart=1 sqfsverbose=%d" % v) for v in (0, 1)}
        cls.flash = os.path.join(cls.tmp, "flash.img")
        with open(cls.flash, "wb") as f:
            f.write(b"\xff" * FLASH_SIZE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_cases(self, name, lines, verbose):
        d = os.path.join(self.tmp, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "cases"), "w") as f:
            f.write("\n".join(lines) + "\n")
        cpio = os.path.join(d, "archive.cpio")
        with open(os.path.join(d, "probes"), "w") as f:
            f.write("\n".join(PROBES) + "\n")
        args = [MKINITRAMFS, cpio, "/init=" + PROGRAM, "/cases=" + os.path.join(d, "cases"),
                "/probes=" + os.path.join(d, "probes")]
        args += ["/base%d=%s" % (i, os.path.join(self.tmp, "base%d" % i)) for i in range(len(BASES))]
        subprocess.run(args, check=True)
        b = boot_flash(self.flash, self.dtbs[verbose], extra=["-initrd", cpio, "-m", "64M"],
                       icount_limit=30_000_000_000, timeout=600)
        shutil.rmtree(d, ignore_errors=True)
        return b

    def assertClean(self, b, what):
        images = re.findall(r"^sqfs: image (\S+)$", b.out, re.M)
        last = images[-1] if images else "?"
        for bad in FAILURE:
            if bad in b.out:
                self.fail("%s: %r during image %s:\n%s" % (what, bad, last, b.out[-5000:]))
        self.assertFalse("not ok" in b.out, b.out[-3000:])
        self.assertEqual(b.rc, EXIT_HALT, "%s: the boot stopped during image %s: %s\n%s" % (what, last, b.err[-500:],
                                                                                        b.out[-2000:]))

    def test_damage_table(self):
        comp, meta, plain = self.bases
        # Each case: base, patches, the probes that must fail (with the
        # error, or None for any), and whether every other probe must read
        # as on the undamaged base.
        cases = {}
        root_entries = plain.entries(plain.root)
        # An inode of a type no image has: its lookup fails, the rest reads.
        a = plain.file("a")
        cases["inode-type"] = (2, [patch(a["where"][0], struct.pack("<H", 99))], {"/mnt/a": -22}, True)
        # An inode whose fragment lies past the fragment table: reading the
        # inode fails, and the lookup returns that error without an inode.
        f = plain.file("frag")
        cases["inode-fragment"] = (2, [patch(f["where"][20], struct.pack("<I", 0x7FFFFFF0))], {"/mnt/frag": None},
                                   True)
        # Its fragment's size word with the top bit set: negative as a
        # number, but no error number.
        _, _, fwhere = plain.fragment_entry(f["frag"])
        cases["fragment-size-sign"] = (2, [patch(fwhere + 8, struct.pack("<I", 0x9CA80160))], {"/mnt/frag": None},
                                       False)
        # A fragment offset from the top of the address range.
        cases["fragment-offset"] = (2, [patch(f["where"][24], struct.pack("<I", 0xFFFFFD04))], {"/mnt/frag": None},
                                    True)
        # A long symbolic link turned into the kind with attributes, its
        # target size negative as a number: the lookup fails, nothing spins.
        _, _, lwhere = plain.inode(root_entries["longlink"][0])
        cases["symlink-size"] = (2, [patch(lwhere[0], struct.pack("<H", 10)),
                                     patch(lwhere[20], struct.pack("<I", 0x80000000))], {"/mnt/longlink": None}, True)
        # The inode table's first block undecodable, the root inode in it:
        # the mount fails.
        cases["inode-table"] = (0, [patch(comp.inode_table + 8, b"\0" * 16)], {p: None for p in PROBES}, False)
        # The root directory's first group claiming 4097 entries: every
        # name under the root fails.
        root = plain.entries(plain.root)
        cases["dir-count"] = (2, [patch(root[""][1], struct.pack("<I", 4096))], {p: -5 for p in PROBES}, False)
        # A name of 300 bytes in "many": its names fail, the rest reads.
        many = plain.entries(root["many"][0])
        cases["dir-name-size"] = (2, [patch(many["entry-000"][1] + 6, struct.pack("<H", 299))],
                                  {p: -5 for p in PROBES if "/many/" in p}, True)
        # The fragment block's stream damaged, and its entry's size word.
        cf = comp.file("frag")
        fstart, _, _ = comp.fragment_entry(cf["frag"])
        cases["fragment-block"] = (0, [patch(fstart, b"\0" * 6)], {"/mnt/frag": -5}, False)
        _, _, fwhere = plain.fragment_entry(f["frag"])
        cases["fragment-size"] = (2, [patch(fwhere + 8, struct.pack("<I", 0x00FFFFFF))], {"/mnt/frag": None}, False)
        # The second data block of "big" damaged, and its length word.
        cb = comp.file("big")
        cases["data-block"] = (0, [patch(cb["start"] + (cb["blocks"][0] & 0xFFFFFF), b"\0" * 6)],
                               {"/mnt/big": -5}, True)
        pb = plain.file("big")
        cases["block-length"] = (2, [patch(pb["where"][36], struct.pack("<I", 0x00FFFFFF))], {"/mnt/big": -5}, True)
        for base in range(len(BASES)):
            cases["pristine-%d" % base] = (base, [], {}, True)
        lines = [("%s %d %s" % (name, c[0], " ".join(c[1]))).rstrip() for name, c in cases.items()]
        b = self.run_cases("table", lines, 1)
        self.assertClean(b, "table")
        self.assertTrue("sqfs: %d images" % len(cases) in b.out, b.out[-3000:])
        results = {}
        for m in re.finditer(r"^sqfs: (\S+) (mount|probe-lstat|probe-read|lstat|read|pread|readlink) ?(\S*) (-?\d+)$",
                             b.out, re.M):
            key = m.group(2) + (" " + m.group(3) if m.group(3) else "")
            results.setdefault(m.group(1), {})[key] = int(m.group(4))
        for base in range(len(BASES)):
            pristine = results["pristine-%d" % base]
            self.assertEqual(pristine.get("mount"), 0, base)
            self.assertEqual([k for k, v in pristine.items() if v < 0], [], base)
            self.assertEqual(pristine["probe-read /mnt/big"], 20000)
            self.assertEqual(pristine["probe-read /mnt/frag"], 5000)
        for name, (base, _, want, untouched) in cases.items():
            got = results.get(name, {})
            first = {}  # each probe's first failure: the lookup's, else the read's
            for path in PROBES:
                for op in ("mount", "probe-lstat " + path, "probe-read " + path):
                    if got.get(op, 0) < 0:
                        first[path] = got[op]
                        break
            for path, err in want.items():
                with self.subTest(case=name, path=path):
                    self.assertIn(path, first, "%s: %s reads" % (name, path))
                    if err is not None:
                        self.assertEqual(first[path], err, "%s: %s" % (name, path))
            if untouched:
                pristine = results["pristine-%d" % base]
                for key, value in pristine.items():
                    if key.startswith("probe-") and key.split(" ", 1)[1] not in want:
                        with self.subTest(case=name, untouched=key):
                            self.assertEqual(got.get(key), value, name)

    def sweep_lines(self, boot_index):
        rng = random.Random(SWEEP_SEED * 1000 + boot_index)
        lines = []
        for i in range(SWEEP_IMAGES):
            base = rng.randrange(len(BASES))
            patches, kinds = random_damage(rng, self.bases[base])
            lines.append(("s%d.%d-%s %d %s" % (boot_index, i, "+".join(kinds) or "none", base, " ".join(patches))).rstrip())
        return lines

    def test_seeded_sweep(self):
        def run(k):
            return k, self.run_cases("sweep%d" % k, self.sweep_lines(k), 0)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, range(SWEEP_BOOTS)))
        total = 0
        for k, b in results:
            with self.subTest(boot=k):
                self.assertClean(b, "sweep boot %d" % k)
                m = re.search(r"^sqfs: (\d+) images$", b.out, re.M)
                self.assertIsNotNone(m, b.out[-3000:])
                self.assertEqual(int(m.group(1)), SWEEP_IMAGES)
                total += int(m.group(1))
        self.assertGreaterEqual(total, 2000)


if __name__ == "__main__":
    unittest.main()
