"""The command line the kernel assembles from what the boot loader passes:
arguments, environment, the MyLoader block and the image's own buffer, and
the options the platform adds for particular boards."""
import os
import re
import struct
import subprocess
import unittest

from veska_boot import (ENDED, EXIT_HALT, SELFTEST_ELF, BootTestCase, boot, image_with_cmdline, scratch_dir,
                        selftests)

DEFAULT = "rootfstype=squashfs,jffs2 noinitrd"
MAC = "00:11:22:33:44:55"


def cmdline(b):
    m = re.search(r"^Kernel command line: (.*)$", b.out, re.M)
    return m.group(1) if m else None


class CommandLine(BootTestCase):
    def assertCmdline(self, b, want):
        self.assertEqual(cmdline(b), want, b.out + b.err)
        self.assertIn(b.rc, ENDED, b.err)

    def test_boot_loader_sources(self):
        env = ["-bootenv", "ethaddr=" + MAC]
        cases = [
            ("nothing", None, [], " " + DEFAULT),
            ("arguments", "console=ttyS0,115200", [], "console=ttyS0,115200 " + DEFAULT),
            ("environment", None, env, " ethaddr=" + MAC + " " + DEFAULT),
            ("both", "console=ttyS0,115200 foo", env, "console=ttyS0,115200 foo ethaddr=" + MAC + " " + DEFAULT),
            ("alternating environment", "a", env + ["-bootenv-form", "split"], "a ethaddr=" + MAC + " " + DEFAULT),
        ]
        for name, append, extra, want in cases:
            with self.subTest(name):
                self.assertCmdline(boot(append=append, extra=extra), want)

    def test_image_buffer(self):
        env = ["-bootenv", "ethaddr=" + MAC]
        cases = [
            # Appended: the boot loader's arguments are then not used, its
            # environment still is.
            ("append", "foo=1 bar", " foo=1 bar ethaddr=" + MAC + " " + DEFAULT),
            ("replace", "-foo=1 bar", "foo=1 bar ethaddr=" + MAC + " " + DEFAULT),
            ("only a minus", "-", "ignored ethaddr=" + MAC + " " + DEFAULT),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                img = image_with_cmdline(text)
                self.assertCmdline(boot(image=img, append="ignored", extra=env), want)

    def test_myloader_block(self):
        env = ["-bootenv", "board=Other"]
        ram = os.path.join(scratch_dir("veska-myloader-"), "ram.bin")
        for devid, board in ((1600, "WP543"), (1650, "WPE72")):
            with self.subTest(devid=devid):
                b = boot(append="not used", extra=env + ["-myloader", "%d,%s" % (devid, MAC), "-dump-ram", ram])
                self.assertCmdline(b, " board=%s ethaddr=%s %s" % (board, MAC, DEFAULT))
                # The block's addresses are debug messages, below the console
                # level: they are in the log ring.
                with open(ram, "rb") as f:
                    mem = f.read()
                self.assertIn(b"MyLoader: sysp=20021107, boardp=20021103, parts=03110220", mem)
                self.assertIn(b"MyLoader: id=", mem)
        # The image buffer still applies on this path.
        img = image_with_cmdline("extra=1")
        b = boot(image=img, extra=["-myloader", "1600," + MAC])
        self.assertCmdline(b, " board=WP543 ethaddr=%s extra=1 %s" % (MAC, DEFAULT))
        # An unknown device: as if there were no block.
        b = boot(append="console=ttyS0", extra=env + ["-myloader", "1234"])
        self.assertIn("prom: unknown device id: 4d2", b.out)
        self.assertCmdline(b, "console=ttyS0 board=Other " + DEFAULT)

    def test_board_names_from_environment(self):
        cases = [
            ("RouterStation", "UBNT-RS"),
            ("Ubiquiti AR71xx-based board", "UBNT-RS"),
            ("RouterStation PRO", "UBNT-RSPRO"),
            ("WZR-HP-G450H", "WZR-HP-G450H"),
        ]
        for value, board in cases:
            with self.subTest(value=value):
                b = boot(extra=["-bootenv", "board=" + value, "-bootenv", "ethaddr=" + MAC])
                self.assertCmdline(b, " ethaddr=%s board=%s %s" % (MAC, board, DEFAULT))

    def test_console_for_listed_boards(self):
        boards = ["750Gr3", "750i", "411", "433", "450", "493", "951G", "2011L", "711Gr100", "922gs"]
        for board in boards:
            with self.subTest(board=board):
                b = boot(append="board=" + board)
                self.assertCmdline(b, "board=%s console=ttyS0,115200 %s" % (board, DEFAULT))
        # Several listed boards still give one console option; the board may
        # come from the environment too.
        b = boot(append="board=411 board=433", extra=["-bootenv", "board=493"])
        self.assertCmdline(b, "board=411 board=433 board=493 console=ttyS0,115200 " + DEFAULT)
        self.assertCmdline(boot(append="board=412"), "board=412 " + DEFAULT)

    def test_unknown_board_lists_the_table(self):
        b = boot(append="board=NO-SUCH")
        lines = b.lines()
        i = lines.index("MIPS: no machine found for id 'NO-SUCH', supported machines:")
        self.assertEqual(lines[i + 1], "%-24s %s" % ("id", "name"))
        self.assertEqual(lines[i + 2], "%-24s %s" % ("DTB", "Generic AR71XX/AR724X/AR913X based board (DT)"))
        self.assertEqual(lines[i + 3], "%-24s %s" % ("Generic", "Generic AR71XX/AR724X/AR913X based board"))
        self.assertIn(b.rc, ENDED, b.err)

    def test_long_command_line_is_cut(self):
        # One word of 5000 characters: the line keeps the first 4095 bytes,
        # the default line no longer fits, and the boot goes on.
        word = "x=" + "".join("%04d" % i for i in range(1250))
        b = boot(append=word)
        line = cmdline(b)
        self.assertIsNotNone(line, b.out)
        # The console shows a message line only in part.
        shown = re.match(r"x=\d+", line).group(0)
        self.assertGreater(len(shown), 900)
        self.assertTrue(word.startswith(shown), line[:80])
        self.assertNotIn("rootfstype", b.out)
        self.assertIn("Clocks: CPU:", b.out)
        self.assertIn(b.rc, ENDED, b.err)
        b, r = selftests("setup.argv_truncated")
        self.assertSelftestsPass(b, r)


class MemoryMap(BootTestCase):
    def test_probed_and_user_maps(self):
        # The smallest size is 8 MiB: the image loaded at 0x60000 no longer
        # fits in 4 MiB.
        for size, word in (("64M", "04000000"), ("32M", "02000000"), ("8M", "00800000"), ("256M", "10000000")):
            with self.subTest(ram=size):
                b = boot(extra=["-m", size])
                lines = b.lines()
                i = lines.index("Determined physical RAM map:")
                self.assertEqual(lines[i + 1], " memory: %s @ 00000000 (usable)" % word)
                self.assertNotIn("User-defined physical RAM map:", lines)
        cases = [
            ("mem=32M", [" memory: 02000000 @ 00000000 (usable)"]),
            ("mem=16M@0x1000000", [" memory: 01000000 @ 01000000 (usable)"]),
            ("mem=16M mem=16M@16M mem=1M@48M",
             [" memory: 02000000 @ 00000000 (usable)", " memory: 00100000 @ 03000000 (usable)"]),
        ]
        for append, want in cases:
            with self.subTest(append=append):
                lines = boot(append=append).lines()
                i = lines.index("User-defined physical RAM map:")
                self.assertEqual(lines[i + 1:i + 1 + len(want)], want)

    def test_initial_ram_disk_checks(self):
        cases = [
            ("rd_start=0x80800001 rd_size=4096", [], "initrd start must be page aligned"),
            ("rd_size=4096 rd_start=0x00800000", [], "initrd start < PAGE_OFFSET"),
            ("a", ["-bootenv", "initrd_start=0x800001", "-bootenv", "initrd_size=4096"],
             "initrd start must be page aligned"),
            ("rd_start=0x80800000 rd_size=4096", [], None),
            ("a", ["-bootenv", "initrd_start=0xa0800000", "-bootenv", "initrd_size=0x1000"], None),
            # Not a number: no RAM disk at all, not one at address 0.
            ("a", ["-bootenv", "initrd_start=junk", "-bootenv", "initrd_size=0x1000"], None),
        ]
        for append, extra, text in cases:
            with self.subTest(append=append, extra=extra):
                b = boot(append=append, extra=extra)
                for msg in ("initrd start must be page aligned", "initrd start < PAGE_OFFSET"):
                    self.assertEqual(msg in b.lines(), msg == text, b.out)
                self.assertIn(b.rc, ENDED, b.err)
        b = boot(append="a", extra=["-bootenv", "initrd_start=junk", "-bootenv", "initrd_size=0x1000"])
        self.assertIn("Initrd not found or empty - disabling initrd", b.lines())
        self.assertNotIn("Initial ramdisk at", b.out)
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs", b.out)

    def test_map_without_the_image(self):
        # A map that leaves out the running image keeps the image in it: no
        # page of the image reaches the allocator, the boot reaches its end.
        b = boot(append="mem=16M@32M")
        lines = b.lines()
        self.assertIn("mem: the map leaves out the kernel image, which stays in it", lines)
        i = lines.index("User-defined physical RAM map:")
        self.assertEqual(lines[i + 1], " memory: 01000000 @ 02000000 (usable)")
        self.assertRegex(lines[i + 2], r"^ memory: [0-9a-f]{8} @ 000[0-9a-f]{5} \(usable\)$")
        self.assertNotIn("Bad page state", b.out)
        self.assertNotIn("Oops", b.out)
        reserved = int(re.search(r"^Memory: \d+K/\d+K available .* (\d+)K reserved", b.out, re.M).group(1))
        self.assertLess(reserved, 16 * 1024)
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs", b.out)
        self.assertIn(b.rc, ENDED, b.err)
        # A map that holds the image says nothing.
        self.assertNotIn("leaves out the kernel image", boot(append="mem=32M").out)


class DeviceTree(BootTestCase):
    def recorded(self, b):
        m = re.search(r"^# device tree ([0-9a-f]{8})$", b.out, re.M)
        self.assertIsNotNone(m, b.out)
        return int(m.group(1), 16)

    def test_tree_is_recorded(self):
        d = scratch_dir("veska-boot-")
        src, dtb = os.path.join(d, "t.dts"), os.path.join(d, "t.dtb")
        with open(src, "w") as f:
            f.write('/dts-v1/;\n/ { model = "test"; };\n')
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", dtb, src], check=True)
        img = image_with_cmdline("selftest=boot.loader_words_kept,setup.device_tree_recorded", SELFTEST_ELF)
        # A tree comes without arguments: the image's buffer names the tests.
        b = boot(image=img, extra=["-dtb", dtb])
        r = {m.group(2): m.group(1) is None for m in re.finditer(r"^(not )?ok \d+ - (\S+)$", b.out, re.M)}
        self.assertSelftestsPass(b, r)
        a1 = int(re.search(r"# boot_loader_args \S+ (\S+)", b.out).group(1), 16)
        self.assertEqual(self.recorded(b), a1)
        # "fdt_start" in the environment wins; any segment reads as cached.
        for value in ("0x01000000", "0xa1000000"):
            with self.subTest(fdt_start=value):
                b, r = selftests("setup.device_tree_recorded", extra=["-bootenv", "fdt_start=" + value])
                self.assertSelftestsPass(b, r)
                self.assertEqual(self.recorded(b), 0x81000000)
        b, r = selftests("setup.device_tree_recorded")
        self.assertEqual(self.recorded(b), 0)


class UntrustedShapes(BootTestCase):
    def test_unterminated_environment_entry(self):
        # The last entry ends at the last byte of RAM without a terminator.
        b = boot(append="a", extra=["-bootenv", "board=X", "-bootenv-raw", "ethaddr=" + MAC])
        self.assertCmdline(b, "a ethaddr=%s board=X %s" % (MAC, DEFAULT))

    def test_vectors_with_bad_words(self):
        # A hand-made argument vector and environment in low RAM (where a
        # MyLoader block would be), with words that are no kernel pointers.
        base = 0x80000800
        blob = bytearray(0x600)

        def put_string(off, s):
            blob[off:off + len(s) + 1] = s.encode() + b"\0"
            return base + off

        words = [put_string(0x100, "prog"), 0x00001234, put_string(0x110, "good"), 0xC0001000,
                 0xFFFFFFFF, put_string(0x120, "end")]
        struct.pack_into(">6I", blob, 0, *words)
        env = [put_string(0x200, "ethaddr=" + MAC), 0x00401000, put_string(0x240, "board=Y"), 0]
        struct.pack_into(">4I", blob, 0x80, *env)
        d = scratch_dir("veska-boot-")
        path = os.path.join(d, "vectors.bin")
        with open(path, "wb") as f:
            f.write(blob)
        regs = "6,%x,%x,0" % (base, base + 0x80)
        b = boot(extra=["-myloader", path, "-boot-regs", regs])
        self.assertCmdline(b, "good end ethaddr=%s %s" % (MAC, DEFAULT))
        # Vectors outside the kernel's windows are not read at all.
        b = boot(extra=["-boot-regs", "3,00001000,7ff00000,0"])
        self.assertCmdline(b, " " + DEFAULT)
        # A misaligned vector is no pointer either: the boot goes on to its
        # end without the arguments, or without the environment.
        b = boot(extra=["-myloader", path, "-boot-regs", "6,%x,%x,0" % (base + 2, base + 0x80)])
        self.assertCmdline(b, " ethaddr=%s %s" % (MAC, DEFAULT))
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs", b.out)
        b = boot(extra=["-myloader", path, "-boot-regs", "6,%x,%x,0" % (base, base + 0x81)])
        self.assertCmdline(b, "good end " + DEFAULT)
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs", b.out)

    def assertCmdline(self, b, want):
        self.assertEqual(cmdline(b), want, b.out + b.err)
        self.assertIn(b.rc, ENDED, b.err)


if __name__ == "__main__":
    unittest.main()
