"""A device tree from the boot loader: a board described by a tree compiled
with dtc (memory, command line, RAM disk, interrupt controllers, the SoC's
GPIO block, watchdog and AR933x UART bound by their drivers), the
device-tree self-tests over that tree, and blobs that fail the header check,
which the boot leaves aside."""
import os
import re
import struct
import unittest

from dt_fixture import compile_board
from veska_boot import ENDED, EXIT_HALT, SELFTEST_ELF, BootTestCase, boot, image_with_cmdline, init_initrd

REFUSED = "No valid device tree found, continuing without"


def patched(dtb, name, edit):
    """A copy of the blob with its header (or length) changed by `edit`."""
    with open(dtb, "rb") as f:
        data = bytearray(f.read())
    data = edit(data)
    out = os.path.join(os.path.dirname(dtb), name)
    with open(out, "wb") as f:
        f.write(data)
    return out


class DeviceTreeBoard(BootTestCase):
    def test_board_from_the_tree(self):
        # The miscellaneous controller of the newer families and of AR71xx.
        for machine, compatible in (("ar9344", "qca,ar7240-misc-intc"), ("ar7161", "qca,ar7100-misc-intc")):
            with self.subTest(machine=machine):
                dtb = compile_board("machtype=DTB loglevel=8", misc=compatible)
                self.check_board(boot(machine=machine, extra=["-dtb", dtb]))

    def check_board(self, b):
        self.assertIn(b.rc, ENDED, b.err)
        out = b.out
        self.assertIn("MIPS: machine is Veska DT test board", out)
        # The tree's memory, not the 64 MiB the probe would find; the range
        # of size 0 adds nothing.
        self.assertRegex(out, re.compile(r"^Determined physical RAM map:\n memory: 01000000 @ 00000000 \(usable\)\n"
                                         r"(?! memory:)", re.M))
        self.assertRegex(out, re.compile(r"^Kernel command line: machtype=DTB loglevel=8 rootfstype=", re.M))
        # The interrupt controllers came from the tree, and time runs on them.
        self.assertIn("IRQ: Set flush channel of IRQ2 to 3", out)
        self.assertIn("IRQ: Set flush channel of IRQ3 to 2", out)
        self.assertIn("clocksource: Switched to clocksource MIPS", out)
        self.assertNotIn(REFUSED, out)
        # The sysfs view renames a node that meets a property of its name.
        self.assertIn('device-tree: Duplicate name in dup, renamed to "x#1"', out)

    def test_soc_blocks_bind_from_the_tree(self):
        # The GPIO block of the older families, and the watchdog, bound
        # through their device-tree matches.
        img = image_with_cmdline("machtype=DTB selftest=of.boot_tree_blocks_bind_their_drivers", SELFTEST_ELF)
        dtb = compile_board(misc="qca,ar7100-misc-intc", subs=(('"qca,ar9340-gpio"', '"qca,ar7100-gpio"'),))
        b = boot(image=img, machine="ar7161", extra=["-dtb", dtb])
        results = {m.group(2): m.group(1) is None
                   for m in re.finditer(r"^(not )?ok \d+ - (\S+)$", b.out, re.M)}
        self.assertSelftestsPass(b, results)
        self.assertIn("of.boot_tree_blocks_bind_their_drivers", results)
        # An AR933x board's own UART is its console.
        dtb = compile_board("machtype=DTB", subs=(('"ns16550a"', '"qca,ar9330-uart"'),))
        b = boot(machine="ar9331", extra=["-dtb", dtb])
        self.assertIn(b.rc, ENDED, b.err)
        self.assertIn("console [ttyATH0] enabled", b.out)
        self.assertIn("ttyATH0 at MMIO 0x18020000 (irq = 11, base_baud = 1562500) is a AR933X UART", b.out)

    def test_ram_disk_named_by_the_tree(self):
        # The emulator puts the RAM disk into /chosen; there is no
        # environment.
        b = boot(extra=["-dtb", compile_board()] + init_initrd())
        self.assertIn(b.rc, ENDED, b.err)
        self.assertRegex(b.out, re.compile(r"^Initial ramdisk at: 0x8[0-9a-f]+ \(\d+ bytes\)$", re.M))

    def test_selftests_over_the_boot_tree(self):
        img = image_with_cmdline("machtype=DTB selftest=of,of_net,generic_phy", SELFTEST_ELF)
        b = boot(image=img, extra=["-dtb", compile_board()])
        results = {m.group(2): m.group(1) is None
                   for m in re.finditer(r"^(not )?ok \d+ - (\S+)$", b.out, re.M)}
        self.assertSelftestsPass(b, results)
        # Not skipped: the boot tree was there. The SoC set-up registered its
        # devices, so the fixture's population (with the same names) skips.
        self.assertIn("of.boot_tree", results)
        self.assertRegex(b.out, r"ok \d+ - of.platform_population_and_matching # SKIP")
        for line in ("size of odd in node /props is not a multiple of 4",
                     "/refs: arguments longer than property",
                     "/refs: could not find phandle",
                     "/refs: could not get #clock-cells for /refs/orphan",
                     "of_graph_get_next_endpoint(): no port node found in /lookups",
                     "of_irq_init: no init function for veska,selftest-intc",
                     "of_irq_init: children remain, but no parents",
                     "Invalid device tree blob header",
                     "FDT: warning: device tree node 'apb' has no address.",
                     "Reserved memory: invalid reg property in 'bad-reg@b00000', skipping node.",
                     "Reserved memory: failed to reserve memory for node 'zero@a00000': base 0x00a00000, size 0 MiB"):
            self.assertIn(line, b.lines(), b.out)
        for text in ("of-selftest-mdio: /net/mdio/phy@32 PHY address 32 is too large",
                     "of-selftest-mdio: /net/mdio/phy-anywhere has invalid PHY address",
                     "usb-phy: Requested PHY is disabled",
                     "phy-usb-phy.0: phy poweron failed --> -5"):
            self.assertIn(text, b.out)


class RefusedBlobs(BootTestCase):
    def assertBootsWithout(self, b):
        self.assertIn(b.rc, ENDED, b.err)
        self.assertIn(REFUSED, b.lines(), b.out)
        # The boot went on as without a tree: the probed memory, the board
        # table's interrupt set-up, to the end of start-up.
        self.assertIn(" memory: 04000000 @ 00000000 (usable)", b.lines())
        self.assertNotIn("IRQ: Set flush channel", b.out)
        self.assertIn("clocksource: Switched to clocksource MIPS", b.out)
        self.assertIn("VFS: Unable to mount root fs", b.out)

    def test_bad_headers(self):
        dtb = compile_board()
        with open(dtb, "rb") as f:
            size = len(f.read())

        def truncate(data):
            # Half the blob, with a header that says so.
            data = data[:size // 2]
            struct.pack_into(">I", data, 4, len(data))
            return data

        def wrong_sizes(data):
            struct.pack_into(">I", data, 32, 0x100000)  # size of the strings block
            return data

        for name, edit in (("truncated", truncate), ("wrong-sizes", wrong_sizes)):
            with self.subTest(blob=name):
                self.assertBootsWithout(boot(extra=["-dtb", patched(dtb, name + ".dtb", edit)]))

    def test_bad_magic(self):
        # a0 = -2 with a1 at the image itself, and "fdt_start" at empty RAM.
        for extra in (["-boot-regs", "-2,80060000,0,0"], ["-bootenv", "fdt_start=0x01000000"]):
            with self.subTest(extra=extra):
                self.assertBootsWithout(boot(extra=extra))

    def test_no_tree(self):
        b = boot()
        self.assertBootsWithout(b)


if __name__ == "__main__":
    unittest.main()
