"""The initial RAM disk passed with -initrd is unpacked into rootfs beside
the built-in archive's entries; the self-test image checks the paths the
test names. Broken archives give their message and start-up goes on with
what was unpacked."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from veska_boot import BootTestCase, selftests

APPEND = "lpj=1000000 keep_bootcon"
ENTRY = re.compile(r"^# entry (\S+) (.*)$", re.M)
SUITES = "initramfs"
FAILED = "Initramfs unpacking failed: "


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
        d = tempfile.mkdtemp(prefix="veska-initrd-")
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "initrd")
        with open(path, "wb") as f:
            f.write(archive)
        append = APPEND + " " + options + " initramfs_probe=" + ",".join(["/dev", "/dev/console", "/root"] + probe)
        b, r = selftests(SUITES, append=append, extra=["-initrd", path])
        self.assertSelftestsPass(b, r)
        for case in ("initramfs.builtin_entries", "initramfs.probe"):
            self.assertTrue(r.get(case), case + " did not run or failed:\n" + b.out)
        return b, dict(ENTRY.findall(b.out))

    def test_ram_disk_memory_is_freed_unless_retained(self):
        archive = newc_entry("kept") + TRAILER + b"\0" * 16384  # more than a page to give back
        b, got = self.boot_with(archive, ["/kept"])
        self.assertRegex(b.out, r"Freeing initrd memory: \d+K \(80[0-9a-f]{6} - 80[0-9a-f]{6}\)")
        b, got = self.boot_with(archive, ["/kept"], "retain_initrd")
        self.assertNotIn("Freeing initrd memory", b.out)
        self.assertIn("/kept", got)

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
