"""The initial RAM disk: an archive GNU cpio made of a tree on the host is
passed with -initrd and unpacked into rootfs beside the built-in archive's
entries; the self-test image describes each path the test names (type and
mode, owner, size, link count, time stamp, device number, CRC-32 of the
contents or link target, all read back through the file-system calls), and
that must equal what the host had. Broken archives give their message and
start-up goes on with what was unpacked."""
import gzip
import os
import re
import stat
import shutil
import subprocess
import tempfile
import unittest
import zlib

from veska_boot import BootTestCase, selftests, scratch_dir

APPEND = "lpj=1000000 keep_bootcon"
AS_ROOT = os.geteuid() == 0
ENTRY = re.compile(r"^# entry (\S+) (.*)$", re.M)
NAME = re.compile(r"^# name (\S+)$", re.M)
SUITES = "initramfs"
FAILED = "Initramfs unpacking failed: "


def make_tree(root):
    """Files of the sizes that cross page boundaries, nested directories,
    relative and absolute links, hard links, a FIFO, device nodes, and
    several modes, owners and times."""
    def w(path, data, mode=0o644, owner=None, mtime=None):
        p = os.path.join(root, path)
        with open(p, "wb") as f:
            f.write(data)
        # The owner first: changing it clears the set-id bits.
        if owner and AS_ROOT:
            os.lchown(p, *owner)
        os.chmod(p, mode)
        if mtime is not None:
            os.utime(p, (mtime, mtime), follow_symlinks=False)

    for d in ("a", "a/b", "a/b/c", "empty", "secret"):
        os.mkdir(os.path.join(root, d))
    pattern = bytes(range(251)) * 4200  # not a multiple of any page
    for size in (0, 1, 4095, 4096, 4097, 1 << 20):
        w("f%d" % size, pattern[:size], mtime=1000000000 + size)
    w("a/b/c/deep", b"deep file\n", 0o600, (1000, 1000), 1234567890)
    w("a/exec", b"#!/bin/sh\n", 0o4755, (0, 50), 1)
    w("a/sticky", b"", 0o1777)
    w("linked", b"one file, three names\n", 0o640, (7, 8), 1400000000)
    os.link(os.path.join(root, "linked"), os.path.join(root, "a/hard1"))
    os.link(os.path.join(root, "linked"), os.path.join(root, "a/b/hard2"))
    os.symlink("b/c/deep", os.path.join(root, "a/rel"))
    os.symlink("/a/exec", os.path.join(root, "abs"))
    os.symlink("../../f1", os.path.join(root, "a/b/up"))
    os.mkfifo(os.path.join(root, "fifo"))
    os.chmod(os.path.join(root, "fifo"), 0o620)
    if AS_ROOT:
        os.mknod(os.path.join(root, "a/console"), 0o600 | stat.S_IFCHR, os.makedev(5, 1))
        os.mknod(os.path.join(root, "a/mtdblock2"), 0o640 | stat.S_IFBLK, os.makedev(31, 2))
        os.mknod(os.path.join(root, "a/big"), 0o600 | stat.S_IFCHR, os.makedev(250, 70000))
        os.lchown(os.path.join(root, "a/rel"), 3, 4)
        os.lchown(os.path.join(root, "secret"), 65534, 65534)
    os.chmod(os.path.join(root, "secret"), 0o700)
    os.utime(os.path.join(root, "a/rel"), (777, 777), follow_symlinks=False)
    os.utime(os.path.join(root, "fifo"), (888, 888))
    # Directories last: making entries inside them changed their times.
    for d, t in (("a/b/c", 1111), ("a/b", 2222), ("a", 3333), ("empty", 4444), ("secret", 5555)):
        os.utime(os.path.join(root, d), (t, t))


def host_listing(root):
    """What the kernel's listing must show for each entry of the tree."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    crc = zlib.crc32(f.read())
            elif stat.S_ISLNK(st.st_mode):
                crc = zlib.crc32(os.readlink(p).encode())
            else:
                crc = 0
            size = st.st_size if (stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)) else 0
            rdev = "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)) if (
                stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode)) else "0:0"
            out["/" + os.path.relpath(p, root)] = "%06o %d %d %d %d %d %s %08x" % (
                st.st_mode, st.st_uid, st.st_gid, size, st.st_nlink, int(st.st_mtime), rdev, crc)
    return out


def cpio(root, fmt="newc"):
    files = subprocess.run("find . -mindepth 1 | LC_ALL=C sort", shell=True, cwd=root, check=True,
                           capture_output=True).stdout
    return subprocess.run(["cpio", "--quiet", "-o", "-H", fmt], cwd=root, input=files, check=True,
                          capture_output=True).stdout


def newc_entry(name, body=b"", mode=0o100644, namesize=None, ino=1):
    namesize = len(name) + 1 if namesize is None else namesize
    fields = [ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, namesize, 0]
    head = b"070701" + b"".join(b"%08X" % v for v in fields)
    area = name.encode().ljust(((namesize + 1) & ~3) + 2, b"\0")[:((namesize + 1) & ~3) + 2]
    data = head + area + body
    return data + b"\0" * (-len(data) % 4)


TRAILER = newc_entry("TRAILER!!!", mode=0, ino=0)


class Initramfs(BootTestCase):
    def boot_with(self, archive, probe, options=""):
        d = scratch_dir("veska-initrd-")
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "initrd")
        with open(path, "wb") as f:
            f.write(archive)
        append = APPEND + " " + options + " initramfs_probe=" + ",".join(["/dev", "/dev/console", "/root"] + probe)
        b, r = selftests(SUITES, append=append, extra=["-initrd", path])
        self.assertSelftestsPass(b, r)
        for case in ("initramfs.builtin_entries", "initramfs.probe", "initramfs.names"):
            self.assertTrue(r.get(case), case + " did not run or failed:\n" + b.out)
        self.names = set(NAME.findall(b.out))
        return b, dict(ENTRY.findall(b.out))

    def test_tree_unpacks_as_the_host_had_it(self):
        src = scratch_dir("veska-tree-")
        self.addCleanup(shutil.rmtree, src)
        make_tree(src)
        want = host_listing(src)
        b, got = self.boot_with(cpio(src), sorted(want))
        self.assertIn("Unpacking initramfs...", b.out)
        self.assertNotIn(FAILED, b.out)
        # The built-in archive's entries stay beside the RAM disk's.
        self.assertEqual(got.pop("/dev/console"), "020600 0 0 0 1 0 5:1 00000000")
        self.assertEqual(got.pop("/root")[:6], "040700")
        self.assertEqual(got.pop("/dev")[:6], "040755")
        self.maxDiff = None
        self.assertEqual(got, want)
        # Nothing else is there.
        self.assertEqual(self.names, set(want) | {"/dev", "/dev/console", "/root"})
        if not AS_ROOT:
            self.skipTest("device nodes and owners need root to make on the host")

    def test_ram_disk_memory_is_freed_unless_retained(self):
        archive = newc_entry("kept") + TRAILER + b"\0" * 16384  # more than a page to give back
        b, got = self.boot_with(archive, ["/kept"])
        self.assertRegex(b.out, r"Freeing initrd memory: \d+K \(80[0-9a-f]{6} - 80[0-9a-f]{6}\)")
        b, got = self.boot_with(archive, ["/kept"], "retain_initrd")
        self.assertNotIn("Freeing initrd memory", b.out)
        self.assertIn("/kept", got)

    def test_header_fields_read_as_hex_numbers(self):
        """Each field is a hex number in either case, with or without "0x" or
        "0X", up to the first character that is no hex digit."""
        def entry(fields, name, body=b""):
            head = b"070701" + b"".join(f.encode() for f in fields)
            namesize = len(name) + 1
            area = name.encode().ljust(((namesize + 1) & ~3) + 2, b"\0")
            data = head + area + body
            return data + b"\0" * (-len(data) % 4)

        odd = entry(["0x000005", "000081a4", "0X00002a", "0000001g", "00000001", "0x3b9aca", "00000004",
                     "00000000", "00000000", "00000000", "00000000", "00000004", "00000000"], "odd", b"abcd")
        oddc = entry(["00000006", "0x002180", "00000000", "00000000", "00000001", "00012345", "00000000",
                      "00000000", "00000000", "000000FA", "0x011170", "00000005", "00000000"], "oddc")
        b, got = self.boot_with(odd + oddc + TRAILER, ["/odd", "/oddc"])
        self.assertNotIn(FAILED, b.out)
        self.assertEqual(got.get("/odd"), "100644 42 1 4 1 3906250 0:0 %08x" % zlib.crc32(b"abcd"))
        self.assertEqual(got.get("/oddc"), "020600 0 0 0 1 74565 250:70000 00000000")

    def test_broken_archives_report_and_start_up_goes_on(self):
        good = newc_entry("kept")
        gz = gzip.compress(good + TRAILER)
        with tempfile.TemporaryDirectory() as t:
            os.mkdir(os.path.join(t, "x"))
            odc = cpio(t, "odc")
        skipped = newc_entry("", b"body", namesize=0, ino=2) + newc_entry("n" * 4097, b"body", namesize=4097, ino=3)
        cases = [
            # (what, archive, message, paths there, paths not there)
            ("old magic", odc, "incorrect cpio method used: use -H newc option", [], ["/x"]),
            ("gzip", gz, "compression method gzip not configured", [], ["/kept"]),
            ("junk after the trailer", good + TRAILER + b"junk!", "junk in compressed archive", ["/kept"], []),
            ("name size 0 and 4097", good + skipped + newc_entry("after", ino=4) + TRAILER, None,
             ["/kept", "/after"], ["/n" + "n" * 200]),
            ("cut inside a header", good + newc_entry("after", ino=4) + TRAILER[:60], None, ["/kept", "/after"], []),
        ]
        for what, archive, message, there, gone in cases:
            with self.subTest(what):
                b, got = self.boot_with(archive, there + ["!" + p for p in gone])
                self.assertIn("/dev/console", got)
                if message:
                    self.assertIn(FAILED + message + "\n", b.out)
                else:
                    self.assertNotIn(FAILED, b.out)


if __name__ == "__main__":
    unittest.main()
