"""Images made by mkfs.jffs2 (and sumtool) from a directory tree, flashed
into a partition of the parallel NOR chip and read back by the self-test
image: every file, link, device node and directory comes back with its
mode, owner, times, size and contents (as a CRC), with and without clean
markers and summaries, and with its pages stored as lzma nodes by the
host's encoder."""
import os
import re
import shutil
import stat
import subprocess
import unittest
import zlib

import veska_boot
from flash_fixture import board_dtb, flash_node, log_lines

FLASH_SIZE = 4 << 20
PART_OFFSET, PART_SIZE = 0x100000, 0x300000
TIME = 1_700_000_000


def raw_crc(data):
    # The file system's CRC: reflected, seed 0, no final inversion.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def make_tree(root):
    os.chmod(root, 0o755)
    sizes = (0, 1, 4095, 4096, 4097, 1 << 20)
    for n in sizes:
        path = os.path.join(root, "f%d" % n)
        with open(path, "wb") as f:
            # Text-like data the byte-run coder sometimes shrinks, sometimes not.
            f.write(bytes((i * 7 + (i >> 9)) & 0xFF if i % 3 else 0x41 for i in range(n)))
    with open(os.path.join(root, "zeros"), "wb") as f:
        f.write(b"\0" * 10000)
    os.link(os.path.join(root, "f4096"), os.path.join(root, "hardlink"))
    os.symlink("f4097", os.path.join(root, "symlink"))
    os.symlink("x" * 200, os.path.join(root, "longlink"))
    deep = root
    for i in range(12):
        deep = os.path.join(deep, "d%d" % i)
        os.mkdir(deep)
    with open(os.path.join(deep, "bottom"), "w") as f:
        f.write("at the bottom\n")
    os.mkfifo(os.path.join(root, "fifo"))
    os.mknod(os.path.join(root, "tty"), 0o620 | stat.S_IFCHR, os.makedev(4, 64))
    os.mknod(os.path.join(root, "sda"), 0o660 | stat.S_IFBLK, os.makedev(8, 0))
    os.chmod(os.path.join(root, "f1"), 0o4711)
    os.chown(os.path.join(root, "f4095"), 1234, 567)
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            os.utime(os.path.join(dirpath, name), (TIME, TIME + 5), follow_symlinks=False)


def expected(root):
    res = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = "/" + os.path.relpath(p, root)
            e = {"mode": "%o" % st.st_mode, "uid": str(st.st_uid), "gid": str(st.st_gid)}
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    e["crc"] = "%08x" % raw_crc(f.read())
                e["size"] = str(st.st_size)
                e["mtime"] = str(int(st.st_mtime))
            elif stat.S_ISLNK(st.st_mode):
                e["target"] = os.readlink(p)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                e["dev"] = "%02x%02x0000/2" % (os.major(st.st_rdev), os.minor(st.st_rdev))
            res[rel] = e
    return res


def manifest(out):
    res = {}
    for line in log_lines(out):
        if not line.startswith("jffs2-manifest: /"):
            continue
        words = line[len("jffs2-manifest: "):].split()
        path, kv = words[0], dict(zip(words[1::2], words[2::2]))
        if path != "/":
            res[path] = {k: v for k, v in kv.items() if k != "mtime" or "size" in kv}
    return res


class Jffs2Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = veska_boot.scratch_dir("veska-jffs2-")
        cls.tree = os.path.join(cls.tmp, "tree")
        os.mkdir(cls.tree)
        make_tree(cls.tree)
        cls.want = expected(cls.tree)
        cls.dtb = board_dtb(flash_node(FLASH_SIZE, partitions=[("jffs2test", PART_OFFSET, PART_SIZE, False)]))

        cls.kernel = veska_boot.image_with_cmdline("machtype=DTB selftest=jffs2_image", veska_boot.SELFTEST_ELF)
        cls.mount_kernel = veska_boot.image_with_cmdline("machtype=DTB selftest=jffs2_image_mount",
                                                         veska_boot.SELFTEST_ELF)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def image(self, name, mkfs_options=(), summary=False, lzma=False):
        img = os.path.join(self.tmp, name + ".jffs2")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "0x10000", "-s", "4096", "-p", "-r", self.tree, "-o", img,
                        "-x", "zlib", "-x", "lzo"] + list(mkfs_options), check=True)
        if lzma:
            # The host's encoder stores the uncompressed pages as lzma nodes.
            p = subprocess.run([veska_boot.tool("jffs2-lzma"), "encode", img, img + ".lzma"], capture_output=True,
                               text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertGreater(int(p.stdout.split()[1]), 250, p.stdout)
            img += ".lzma"
        if summary:
            subprocess.run(["sumtool", "-b", "-e", "0x10000", "-i", img, "-o", img + ".sum"], check=True)
            img += ".sum"
        flash = os.path.join(self.tmp, name + ".flash")
        with open(img, "rb") as f:
            data = f.read()
        self.assertLessEqual(len(data), PART_SIZE)
        with open(flash, "wb") as f:
            f.write(b"\xff" * PART_OFFSET + data + b"\xff" * (FLASH_SIZE - PART_OFFSET - len(data)))
        return flash

    def boot(self, kernel, flash, extra=()):
        drive = "file=%s,if=pflash,format=raw,snapshot=on" % flash
        return veska_boot.boot(kernel, extra=["-dtb", self.dtb, "-drive", drive] + list(extra))

    def bytes_read_by_mount(self, flash, empty=False):
        b = self.boot(self.mount_kernel, flash, ["-report-flash"])
        if not empty:
            self.assertIn("ok 1 - jffs2_image_mount.builds_the_flashed_tree", b.out, b.out[-3000:])
            self.assertNotIn("not ok", b.out)
        m = re.search(r"^flash-bytes-read: (\d+)$", b.err, re.M)
        self.assertIsNotNone(m, b.err)
        return b, int(m.group(1))

    def check(self, flash):
        b = self.boot(self.kernel, flash)
        self.assertIn("ok 1 - jffs2_image.reads_the_flashed_tree", b.out, b.out[-3000:])
        self.assertNotIn("not ok", b.out)
        self.assertIn("jffs2-manifest: end", b.out)
        got = manifest(b.out)
        self.assertEqual(sorted(got), sorted(self.want))
        for path, e in self.want.items():
            self.assertEqual(got[path], e, path)

    def test_with_clean_markers(self):
        self.check(self.image("plain"))

    def test_without_clean_markers(self):
        self.check(self.image("nocm", ["-n"]))

    def test_uncompressed(self):
        self.check(self.image("none", ["-m", "none"]))

    def test_lzma_nodes_from_the_host(self):
        self.check(self.image("lzma", ["-m", "none"], lzma=True))
        # With summaries made over the coded image too.
        self.check(self.image("lzmasum", ["-m", "none"], summary=True, lzma=True))

    def test_with_summaries(self):
        flash = self.image("sum", summary=True)
        self.check(flash)
        # The summaries spare the mount reading the nodes: over what an erased
        # partition costs (the boot's own reads included), a quarter at most.
        empty = os.path.join(self.tmp, "empty.flash")
        with open(empty, "wb") as f:
            f.write(b"\xff" * FLASH_SIZE)
        _, base = self.bytes_read_by_mount(empty, empty=True)
        _, plain = self.bytes_read_by_mount(self.image("plain"))
        b, summed = self.bytes_read_by_mount(flash)
        self.assertNotIn("Summary node crc error", b.out)
        self.assertLess((summed - base) * 4, plain - base)

    def test_damaged_summary_is_scanned_node_by_node(self):
        flash = self.image("badsum", summary=True)
        with open(flash, "r+b") as f:
            # The first block's summary marker: its node's sum_crc no longer matches.
            f.seek(PART_OFFSET + 0x10000 - 8)
            start = int.from_bytes(f.read(4), "big")
            f.seek(PART_OFFSET + start + 40)
            byte = f.read(1)
            f.seek(PART_OFFSET + start + 40)
            f.write(bytes([byte[0] ^ 0x10]))
        b, _ = self.bytes_read_by_mount(flash)
        self.assertEqual(b.out.count("jffs2_sum_scan_sumnode: Summary node crc error, skipping summary "
                                     "information."), 1)
        self.check(flash)


if __name__ == "__main__":
    unittest.main()
