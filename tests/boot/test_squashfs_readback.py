"""Read-back of compressed read-only roots from the TL-WDR4300's SPI NOR:
a tree of files of many sizes, sparse files, hard links,
large directories, long symbolic links, device nodes, FIFOs and sockets,
with their modes, owners and times, is packed by mksquashfs with each of
the option sets below and booted as the root; the first program lists the tree through the system
calls, and the listing must equal the host's listing of the tree it was
made from, name for name and byte for byte. The device-tree board boots
the same tree from parallel NOR."""
import concurrent.futures
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import unittest

import veska_boot
from flash_fixture import MKFLASH, board_dtb, boot_flash, flash_node
from veska_boot import EXIT_HALT, BootTestCase, scratch_dir

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
WALKER = os.path.join(TARGET, "user", "tree_listing")
PFLASH_SIZE = 8 << 20
BIG_DIR = 50
MTIME = 1700000000

OPTION_SETS = {
    "no-fragments": ["-no-fragments"],
    "always-use-fragments": ["-always-use-fragments"],
    "no-exports": ["-no-exports"],
    "no-xattrs": ["-no-xattrs"],
    "dict-50": ["-Xdict-size", "50%"],
    "b4096": ["-b", "4096"],
    "b1m": ["-b", "1048576"],
    "nopad": ["-nopad"],
}


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xff for i in range(n))


def make_tree(top):
    """The tree the images are made from, under top/t."""
    t = os.path.join(top, "t")
    os.makedirs(t)
    for n in (0, 1, 4095, 4096, 4097, 5000, 1 << 20, 3 << 20):
        with open(os.path.join(t, "f%d" % n), "wb") as f:
            f.write(pattern(n, n & 0xff))
    # Sparse: data, a 1 MiB hole, data; and one that is all hole.
    with open(os.path.join(t, "sparse"), "wb") as f:
        f.write(pattern(8192, 3))
        f.seek(8192 + (1 << 20))
        f.write(pattern(4096, 9))
    with open(os.path.join(t, "hole"), "wb") as f:
        f.truncate(300000)
    os.link(os.path.join(t, "f4097"), os.path.join(t, "hard1"))
    os.link(os.path.join(t, "f4097"), os.path.join(t, "hard2"))
    for count in (300, 3000):
        d = os.path.join(t, "dir%d" % count)
        os.makedirs(d)
        for i in range(count):
            open(os.path.join(d, "entry-%05d" % i), "w").close()
    deep = os.path.join(t, "a", "b", "c")
    os.makedirs(deep)
    with open(os.path.join(deep, "leaf"), "w") as f:
        f.write("deep\n")
    os.symlink("f4096", os.path.join(t, "link"))
    os.symlink("y" * 4095, os.path.join(t, "longlink"))
    os.mknod(os.path.join(t, "chr"), 0o620 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(os.path.join(t, "blk"), 0o640 | stat.S_IFBLK, os.makedev(31, 2))
    os.mkfifo(os.path.join(t, "fifo"), 0o644)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(t, "sock"))
    s.close()
    # Modes and owners of several kinds.
    for name, mode, uid, gid in (("f1", 0o4755, 1000, 100), ("f0", 0o600, 0, 0), ("f5000", 0o2711, 65534, 65534),
                                 ("a", 0o1777, 33, 33), ("chr", 0o620, 0, 5)):
        p = os.path.join(t, name)
        os.chown(p, uid, gid, follow_symlinks=False)
        os.chmod(p, mode)
    os.lchown(os.path.join(t, "link"), 7, 8)
    try:  # an attribute, so that images without -no-xattrs carry a table
        os.setxattr(os.path.join(t, "f1"), "trusted.veska", b"x")
    except OSError:
        pass
    # Times last: every name its own.
    stamp = MTIME
    for root, dirs, files in os.walk(t, topdown=False):
        for name in files + dirs:
            stamp += 1
            os.utime(os.path.join(root, name), (stamp, stamp), follow_symlinks=False)
    os.utime(t, (MTIME, MTIME))
    return t


def entry_line(path):
    st = os.lstat(path)
    mode = st.st_mode
    if stat.S_ISREG(mode):
        with open(path, "rb") as f:
            tail = hashlib.sha256(f.read()).hexdigest()
    elif stat.S_ISLNK(mode):
        tail = os.readlink(path)
    else:
        tail = "-"
    size = 0 if stat.S_ISDIR(mode) else st.st_size
    # The board's device numbers are the 32-bit kind: major << 8 | minor
    # for the small numbers used here.
    rdev = (os.major(st.st_rdev) << 8 | os.minor(st.st_rdev)) if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else 0
    return "%o %u %u %u %u %u %x %s" % (mode, st.st_uid, st.st_gid, st.st_nlink, size, int(st.st_mtime), rdev, tail)


def host_listing(top, shown="/t"):
    """The lines the board's walker prints for the tree at top/t."""
    lines = []

    def walk(real, shown_dir):
        names = sorted(os.listdir(real), key=os.fsencode)
        fold = len(names) > BIG_DIR
        h = hashlib.sha256()
        for name in names:
            p = os.path.join(real, name)
            line = entry_line(p)
            if fold:
                h.update((name + " " + line + "\n").encode())
            else:
                lines.append("L %s/%s %s" % (shown_dir, name, line))
            if stat.S_ISDIR(os.lstat(p).st_mode):
                walk(p, shown_dir + "/" + name)
        if fold:
            lines.append("D %s %d %s" % (shown_dir, len(names), h.hexdigest()))

    walk(os.path.join(top, "t"), shown)
    return lines


def image(top, options, out):
    """The TL-WDR4300's flash layout with the tree as its root, owners and
    all."""
    cmd = [MKFLASH, out, "--layout", "tplink", "--size", "8M", "--rootfs", top, "--kernel", veska_boot.ELF,
           "--keep-owners", "--pseudo", "/dev d 755 0 0", "--pseudo", "/dev/console c 600 0 0 5 1"]
    # The block size stays the image tool's own unless the set names one.
    block = options[options.index("-b") + 1] if "-b" in options else "131072"
    rest = [o for i, o in enumerate(options) if o != "-b" and (i == 0 or options[i - 1] != "-b")]
    cmd += ["--block-size", block] + ["--mksquashfs-arg=" + o for o in rest]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


class SquashfsReadBack(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch_dir("veska-sqrb-")
        cls.top = os.path.join(cls.tmp, "root")
        os.makedirs(cls.top)
        make_tree(cls.top)
        cls.expected = host_listing(cls.top)
        shutil.copy(WALKER, os.path.join(cls.top, "init"))
        os.chmod(os.path.join(cls.top, "init"), 0o755)

        def run(name):
            img = os.path.join(cls.tmp, name + ".img")
            image(cls.top, OPTION_SETS[name], img)
            return veska_boot.boot(veska_boot.ELF, machine="ar9344",
                                   append="board=TL-WDR4300 rootfstype=squashfs init=/init",
                                   extra=("-drive", "file=%s,if=mtd,format=raw" % img))

        def run_dt():
            # The device-tree board's parallel NOR holding the image alone.
            img = os.path.join(cls.tmp, "pflash.img")
            subprocess.run(["mksquashfs", cls.top, img, "-noappend", "-comp", "xz", "-quiet",
                            "-p", "/dev d 755 0 0", "-p", "/dev/console c 600 0 0 5 1"],
                           check=True, stdout=subprocess.DEVNULL)
            with open(img, "r+b") as f:
                f.truncate(PFLASH_SIZE)
            node = flash_node(PFLASH_SIZE, partitions=[("rootfs", 0, PFLASH_SIZE, True)])
            dtb = board_dtb(node, bootargs="machtype=DTB root=/dev/mtdblock0 rootfstype=squashfs init=/init")
            return boot_flash(img, dtb, kernel=veska_boot.ELF)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            dt = pool.submit(run_dt)
            cls.boots = dict(zip(OPTION_SETS, pool.map(run, OPTION_SETS)))
            cls.dt_boot = dt.result()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_listings_match_the_host(self):
        for name, b in self.boots.items():
            with self.subTest(options=name):
                self.assertIn("VFS: Mounted root (squashfs filesystem) readonly on device 31:2.", b.out, b.out[-3000:])
                got = [line for line in b.lines() if line.startswith(("L /t", "D /t"))]
                missing = sorted(set(self.expected) - set(got))
                extra = sorted(set(got) - set(self.expected))
                self.assertEqual((missing[:10], extra[:10]), ([], []), name)
                self.assertEqual(len(got), len(self.expected))
                self.assertIn("ok 1 - every name under /t listed and read", b.out)
                self.assertEqual(b.rc, EXIT_HALT, b.out[-2000:])

    def test_device_tree_board_boots_from_parallel_nor(self):
        # That board has no console for programs: the walker's verdict is
        # the power-off its last step makes only when every name was read
        # (a failure exits, and the kernel panics over the first program).
        b = self.dt_boot
        self.assertIn('0x000000000000-0x000000800000 : "rootfs"', b.out)
        self.assertIn("mtd: device 0 (rootfs) set to be root filesystem", b.out)
        self.assertIn("VFS: Mounted root (squashfs filesystem) readonly on device 31:0.", b.out)
        self.assertIn("reboot: Power down", b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.out[-2000:])


if __name__ == "__main__":
    unittest.main()
