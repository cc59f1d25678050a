"""Damaged inputs from the boot loader: device-tree blobs whose stated size
runs past RAM or whose structure block has a flipped byte, RAM disks beyond
RAM, and "mem=" maps that leave out the image or leave no room past it.
Each boot ends within a bounded number of instructions in a panic with its
message (here the one of a board without a root) after start-up went on,
having said what it refused; none spins silently."""
import os
import re
import struct
import subprocess
import unittest

import veska_boot
from veska_boot import ENDED, BootTestCase, boot, tool, scratch_dir

# "panic=-1" restarts at once, so a boot costs only its start-up.
LIMIT = 600_000_000
REFUSED_TREE = "No valid device tree found, continuing without"
NO_ROOM = "mem: the map leaves no room past the kernel image, the probed map stays"
LEFT_OUT = "mem: the map leaves out the kernel image, which stays in it"


def image_end_kib():
    """Where the loaded image ends (its `_end`), in KiB of physical memory."""
    out = subprocess.run([tool("veska-imageinfo"), veska_boot.ELF], check=True, capture_output=True,
                         text=True).stdout
    end = int(re.search(r"^sym _end (0x[0-9a-f]+)", out, re.M).group(1), 16)
    return ((end & 0x1fffffff) + 1023) // 1024
BOARD_DTS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "dt", "board.dts")


def image_end():
    """Where the emulator puts a RAM disk: the page after the image."""
    out = subprocess.run([tool("veska-imageinfo"), veska_boot.ELF], capture_output=True, text=True,
                         check=True).stdout
    fields = dict(line.split(None, 1) for line in out.splitlines() if " " in line)
    end = int(fields["load_vaddr"], 16) + int(fields["load_memsz"], 16)
    return (end + 0xfff) & ~0xfff


class BootInputs(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("veska-inputs-")
        # The tree carries the command line: "-append" does not go with "-dtb".
        with open(BOARD_DTS) as f:
            src, n = re.subn(r'bootargs = "[^"]*";', 'bootargs = "machtype=DTB panic=-1";', f.read())
        assert n == 1
        dts, cls.dtb = os.path.join(cls.dir, "board.dts"), os.path.join(cls.dir, "board.dtb")
        with open(dts, "w") as f:
            f.write(src)
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", cls.dtb, dts], check=True)
        with open(cls.dtb, "rb") as f:
            cls.blob = bytearray(f.read())

    def blob_file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertEndsSaying(self, b, *lines):
        self.assertIn(b.rc, ENDED, b.err + b.out[-2000:])
        for line in lines:
            self.assertIn(line, b.lines(), b.out)
        self.assertIn("Kernel panic - not syncing: ", b.out)
        self.assertNotIn("Unable to handle kernel paging request", b.out)

    def test_device_trees_whose_size_lies(self):
        # The blob lies where a RAM disk would, passed by the registers the
        # way a boot loader hands over a tree; its header passes the check.
        addr = image_end()
        for size in (0x7fffffff, 0x04000000, 0xffffffff):
            with self.subTest(size=hex(size)):
                lie = bytearray(self.blob)
                struct.pack_into(">I", lie, 4, size)
                b = boot(append="panic=-1", icount_limit=LIMIT,
                         extra=["-initrd", self.blob_file("lie.dtb", lie), "-boot-regs", "-2,%x,0,0" % addr])
                self.assertEndsSaying(b, "OF: the device tree at %08x does not lie in RAM, ignored" % addr,
                                      REFUSED_TREE)
        # A tree named at the last bytes of RAM, its header running past.
        b = boot(append="panic=-1", icount_limit=LIMIT, extra=["-bootenv", "fdt_start=0x03fffff0"])
        self.assertEndsSaying(b, "OF: the device tree at 83fffff0 does not lie in RAM, ignored", REFUSED_TREE)

    def test_device_trees_with_a_flipped_byte(self):
        _, _, struct_off, strings_off = struct.unpack_from(">4I", self.blob, 0)
        struct_size = struct.unpack_from(">I", self.blob, 36)[0]
        refused = 0
        for k in range(24):
            pos = struct_off + struct_size * k // 24 + 3
            flipped = bytearray(self.blob)
            flipped[pos] ^= 0xff
            with self.subTest(offset=pos):
                # A flip inside "bootargs" loses "panic=-1": the panic then
                # waits its second, hence the larger limit.
                b = boot(extra=["-dtb", self.blob_file("flip%d.dtb" % k, flipped)])
                self.assertEndsSaying(b)
                self.assertNotIn("unflatten: error", b.out)
                if "OF: the device tree's structure block is broken" in b.out:
                    refused += 1
                    self.assertIn(REFUSED_TREE, b.lines())
        # Some flips hit tags and lengths (refused whole), the rest names
        # and values (a well-formed tree that says something else).
        self.assertGreater(refused, 0)

    def test_ram_disks_beyond_ram(self):
        for start, size in ((0x86000000, 4096), (0x83fff000, 0x10000), (0x90000000, 0x100000)):
            with self.subTest(start=hex(start)):
                b = boot(append="panic=-1 rd_start=0x%x rd_size=0x%x" % (start, size), icount_limit=LIMIT)
                self.assertEndsSaying(b, "Initrd extends beyond end of memory - disabling initrd")
                self.assertIn("Mount-cache hash table entries", b.out)  # start-up went on

    def test_memory_maps_without_room(self):
        # Maps ending inside the image leave part of it out; one ending with
        # it leaves no page past it for boot memory.
        end = image_end_kib()
        rows = (("0", True), ("4K", True), ("1M", True), ("%dK" % (end - 60), True), ("abc", True),
                ("1222K", True), ("%dK" % end, False))
        for value, leaves_out in rows:
            with self.subTest(mem=value):
                b = boot(append="panic=-1 mem=" + value, icount_limit=LIMIT)
                self.assertEndsSaying(b, NO_ROOM)
                self.assertEqual(LEFT_OUT in b.lines(), leaves_out, b.out)
                # The probed map stands: no user-defined one is printed.
                self.assertNotIn("User-defined physical RAM map:", b.out)
                self.assertIn("Mount-cache hash table entries", b.out)
        # A map just past the image has room: start-up runs out of memory
        # with its message instead.
        b = boot(append="panic=-1 mem=%dK" % (image_end_kib() + 88), icount_limit=LIMIT)
        self.assertIn(b.rc, ENDED, b.err)
        self.assertIn("User-defined physical RAM map:", b.lines())
        self.assertRegex(b.out, r"Kernel panic - not syncing: \S")


if __name__ == "__main__":
    unittest.main()
