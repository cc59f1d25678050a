"""Parallel NOR on the emulated chip: the CFI probe's lines, the alias in a
window twice the chip's size, the boot-sector layouts' regions and an erase
across two of them, writes as the chip's command log shows them, suspend
refused while writing; "physmap-flash" without board data and with two
ranges joined; "of-flash" with 12- and 10-byte "reg" and the obsolete
"direct-mapped" binding; a MAC address read from the "art" partition."""
import concurrent.futures
import os
import re
import unittest

from flash_fixture import board_dtb, boot_flash, flash_node, log_lines, mkflash, partitions
from veska_boot import EXIT_HALT, BootTestCase, image_with_cmdline, selftests, scratch_dir

SIZE = 0x400000
SELFTEST_ELF = os.environ.get("VESKA_SELFTEST_ELF")


def image(layout="plain"):
    path = os.path.join(scratch_dir("veska-cfi-"), "flash.img")
    mkflash(path, layout)
    return path


def selftest_dtb(node, names, **kw):
    return board_dtb(node, bootargs="machtype=DTB selftest=%s" % names, **kw)


def run(dtb, extra=(), kernel=None):
    return boot_flash(image(), dtb, extra=list(extra), kernel=kernel)


def selftest_image(names):
    # The self-tests are chosen from the image's own command line.
    return image_with_cmdline("machtype=DTB selftest=%s" % names, SELFTEST_ELF)


CFI_TEST = 'veska,mtd-name = "cfi-test";'


class ParallelNor(BootTestCase):
    @classmethod
    def setUpClass(cls):
        whole = flash_node(SIZE, probe=["cmdlinepart"], extra=CFI_TEST)
        jobs = {
            "uniform": lambda: run(selftest_dtb(whole, "mtd_cfi"), ["-d", "flash"], selftest_image("mtd_cfi")),
            "bottom": lambda: run(selftest_dtb(whole, "mtd_cfi"), ["-d", "flash", "-pflash-layout", "bottom"],
                                  selftest_image("mtd_cfi")),
            "top": lambda: run(selftest_dtb(whole, "mtd_cfi"), ["-d", "flash", "-pflash-layout", "top"],
                               selftest_image("mtd_cfi")),
            "alias": lambda: run(board_dtb(flash_node(2 * SIZE, probe=["cmdlinepart"]), bootargs="machtype=DTB loglevel=8")),
            "reg10": lambda: run(board_dtb(flash_node(SIZE, reg=None).replace(
                "reg = <0x1e000000 0x400000>;", "reg = [1e 00 00 00 00 40 00 00 00 00];"))),
            "reg12": lambda: run(board_dtb("", bus_nodes="""
        wide {
                compatible = "simple-bus";
                #address-cells = <2>;
                #size-cells = <1>;
                ranges = <0 0x1e000000 0x1e000000 0x1000000>;
                %s
        };""" % flash_node(SIZE, probe=["cmdlinepart"], reg="0x0 0x1e000000 0x400000").replace(
                "flash@1e000000", "flash@0,1e000000"))),
            "direct-mapped": lambda: run(board_dtb(flash_node(SIZE, compatible="direct-mapped",
                                                              extra='device_type = "rom"; probe-type = "NAND";'))),
            "mac": lambda: run(selftest_dtb(
                flash_node(SIZE, probe=["ofpart"], partitions=(("u-boot", 0, 0x20000, True),
                                                               ("art", 0x3f0000, 0x10000, True, "art"))),
                "mtd_mac", root_nodes="""
        mac-test { mtd-mac-address = <&art 0x1002>; mtd-mac-address-increment = <1>; };
        mac-test-12 { mtd-mac-address = <&art 0x1002 0 0>; };"""), kernel=selftest_image("mtd_mac")),
            "physmap": lambda: selftests("mtd_cfi", append="mtdtest=physmap",
                                         extra=["-drive", "file=%s,if=pflash,format=raw,snapshot=on" % image()])[0],
        }
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            futures = {k: pool.submit(f) for k, f in jobs.items()}
            cls.runs = {k: f.result() for k, f in futures.items()}

    def assertPassed(self, b, case):
        lines = log_lines(b.out)
        self.assertTrue(any(re.match(r"^ok \d+ - %s$" % re.escape(case), l) for l in lines), b.out)
        self.assertFalse(any(l.startswith("not ok") for l in lines), b.out)

    def test_probe_lines(self):
        lines = log_lines(self.runs["uniform"].out)
        self.assertIn("cfi-test: Found 1 x16 devices at 0x0 in 16-bit bank. Manufacturer ID 0x000001 Chip ID 0x002201",
                      lines)
        self.assertIn("Amd/Fujitsu Extended Query Table at 0x0040", lines)
        self.assertIn("  Amd/Fujitsu Extended Query version 1.3.", lines)

    def test_alias_in_a_double_window(self):
        b = self.runs["alias"]
        lines = log_lines(b.out)
        self.assertIn("number of CFI chips: 1", lines, b.out)
        self.assertIn("1e000000.flash: Found an alias at 0x400000 for the chip at 0x0", lines)

    def test_writes_by_the_command_log(self):
        b = self.runs["uniform"]
        self.assertPassed(b, "mtd_cfi.writes_erases_and_suspend")
        programs = [l for l in b.err.splitlines() if l.startswith("flash pflash: program")]
        # The word already there sent nothing; the odd 3-byte write is two words.
        self.assertEqual(programs, ["flash pflash: program 0x110000 0xff11", "flash pflash: program 0x110002 0x2233"],
                         b.err)

    def test_boot_sector_layouts(self):
        for layout, first in (("bottom", 0), ("top", SIZE - 0x20000)):
            with self.subTest(layout):
                b = self.runs[layout]
                self.assertPassed(b, "mtd_cfi.writes_erases_and_suspend")
                erases = [l for l in b.err.splitlines() if l.startswith("flash pflash: erase")]
                if layout == "bottom":
                    want = ["flash pflash: erase 0x%06x +0x2000" % (i * 0x2000) for i in range(8)]
                    want.append("flash pflash: erase 0x010000 +0x10000")
                else:
                    want = ["flash pflash: erase 0x%06x +0x10000" % first]
                    want += ["flash pflash: erase 0x%06x +0x2000" % (SIZE - 0x10000 + i * 0x2000) for i in range(8)]
                    self.assertIn("cfi-test: Swapping erase regions for top-boot CFI table.", log_lines(b.out))
                self.assertEqual(erases, want, b.err)

    def test_physmap(self):
        b = self.runs["physmap"]
        self.assertPassed(b, "mtd_cfi.physmap_needs_board_data_and_joins_two_ranges")
        self.assertIn("Concatenating MTD devices:", log_lines(b.out))
        self.assertIn('(1): "physmap-flash.0"', log_lines(b.out))

    def test_of_flash_reg_forms(self):
        self.assertIn("number of CFI chips: 1", log_lines(self.runs["reg12"].out), self.runs["reg12"].out)
        self.assertTrue(any(re.search(r"Malformed reg property on .*flash@1e000000$", l)
                            for l in log_lines(self.runs["reg10"].out)), self.runs["reg10"].out)
        lines = log_lines(self.runs["direct-mapped"].out)
        self.assertTrue(any('Device tree uses obsolete "direct-mapped" flash binding' in l for l in lines))
        self.assertTrue(any("obsolete_probe: don't know probe type 'NAND', mapping as rom" in l for l in lines))
        self.assertTrue(any("do_map_probe() failed" in l for l in lines))

    def test_mac_address_from_flash(self):
        self.assertPassed(self.runs["mac"], "mtd_mac.address_from_the_art_partition")


if __name__ == "__main__":
    unittest.main()
