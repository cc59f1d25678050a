"""Partition parsers over host-made images on the emulated parallel NOR
chip: each layout mkflash writes gives exactly its partition list, with the
firmware split into "kernel" and "rootfs" and "rootfs_data" behind the
squashfs image; the command line's tables, device-tree partitions and the
obsolete binding; corrupt headers are declined or kept inside the chip."""
import concurrent.futures
import os
import unittest

from flash_fixture import board_dtb, boot_flash, flash_node, log_lines, mkflash, partitions
from veska_boot import BootTestCase, selftests, scratch_dir

MiB = 1 << 20
SIZE = 4 * MiB
ART = SIZE - 0x10000
DT_TABLE = (("u-boot", 0, 0x20000, True), ("firmware", 0x20000, ART - 0x20000, False), ("art", ART, 0x10000, True))



def run_case(layout, probe=None, table=DT_TABLE, options=(), corrupt=(), bootargs="machtype=DTB", extra="",
             size="4M"):
    d = scratch_dir("veska-parsers-")
    img = os.path.join(d, "flash.img")
    info = mkflash(img, layout, size=size, options=options, corrupt=corrupt)
    nbytes = int(size[:-1]) * MiB
    dtb = board_dtb(flash_node(nbytes, probe=probe, partitions=table, extra=extra), bootargs=bootargs)
    b = boot_flash(img, dtb)
    return info, b


def split_of(info, fw_start=0x20000, kernel_start=None, art=ART):
    """The list a firmware split gives: the table, then kernel, rootfs, rootfs_data."""
    k = fw_start if kernel_start is None else kernel_start
    return [("u-boot", 0, 0x20000), ("firmware", 0x20000, art), ("kernel", k, info["rootfs"]),
            ("rootfs", info["rootfs"], art), ("rootfs_data", info["rootfs_data"], art), ("art", art, SIZE)]


def run_spi_case(bootargs, size="16M", layout="plain"):
    """The self-test image's board flash (the SoC SPI controller with a
    serial NOR chip on chip select 0) over a host-made image."""
    d = scratch_dir("veska-parsers-spi-")
    img = os.path.join(d, "flash.img")
    info = mkflash(img, layout, size=size)
    b, _ = selftests("mtd.the_bit_flip_rule", append=bootargs,
                     extra=["-drive", "file=%s,if=mtd,format=raw,snapshot=on" % img])
    return info, b


class Parsers(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cases = {
            "plain": dict(layout="plain", probe=["ofpart"]),
            "seama": dict(layout="seama", probe=["ofpart"], options=["meta=0x24"]),
            "seama-search": dict(layout="seama", probe=["ofpart"], options=["meta=0x24", "search"]),
            "wrgg": dict(layout="wrgg", probe=["ofpart"]),
            "lzma": dict(layout="lzma", probe=["ofpart"]),
            "lzma-bad-dict": dict(layout="lzma", probe=["ofpart"], options=["dict=0x00C00000"]),
            "edimax": dict(layout="edimax", probe=["ofpart"]),
            "netgear-2004": dict(layout="netgear", probe=["ofpart"], options=["code=2004"]),
            "netgear-2004-type7": dict(layout="netgear", probe=["ofpart"], options=["code=2004", "type=7"]),
            "netgear-3700": dict(layout="netgear", probe=["ofpart"], options=["code=3700"]),
            "second-block": dict(layout="uimage-second", probe=["ofpart"]),
            "tplink": dict(layout="tplink", probe=["tp-link"], table=()),
            "tplink-64k": dict(layout="tplink", probe=["tp-link-64k"], table=(), options=["fw=0x10000"]),
            "tplink-adjacent": dict(layout="tplink", probe=["tp-link"], table=(),
                                    options=["adjacent", "rootfs_ofs=0x100000"]),
            "tplink-root-past-art": dict(layout="tplink", probe=["tp-link", "ofpart"],
                                         options=["rootfs_ofs=0x3e0000"]),
            "tplink-bad-version": dict(layout="tplink", probe=["tp-link", "ofpart"], options=["version=0x03000000"]),
            "myloader": dict(layout="myloader", probe=["MyLoader"], table=()),
            "redboot": dict(layout="redboot", probe=["RedBoot"], table=()),
            "redboot-swapped": dict(layout="redboot", probe=["RedBoot"], table=(), options=["swapped"]),
            "redboot-last": dict(layout="redboot", probe=["RedBoot"], table=(), options=["dir=last"]),
            "cybertan": dict(layout="cybertan", probe=["cybertan"], table=()),
            "cybertan-huge-kernel": dict(layout="cybertan", probe=["cybertan", "ofpart"],
                                         options=["klen=0x3a0000"]),
            "cmdline": dict(layout="plain", probe=["cmdlinepart", "ofpart"], extra='veska,mtd-name = "spi0.0";',
                            size="16M", table=(),
                            bootargs="machtype=DTB mtdparts=spi0.0:256k(u-boot)ro,64k(env),-(firmware)"),
            "cmdline-offsets": dict(layout="plain", probe=["cmdlinepart"], extra='veska,mtd-name = "a";', table=(),
                                    bootargs="machtype=DTB mtdparts=a:1M(old);b:1M(z);a:1M@2M(x),1M(y)"),
            "cmdline-fill-up": dict(layout="plain", probe=["cmdlinepart", "ofpart"], extra='veska,mtd-name = "a";',
                                    bootargs="machtype=DTB mtdparts=a:-(all),1M(b)"),
            "default-list": dict(layout="plain", probe=None),
            "cmdline-fill-up-only": dict(layout="plain", probe=["cmdlinepart"], extra='veska,mtd-name = "a";',
                                         table=(), bootargs="machtype=DTB mtdparts=a:-(all),1M(b)"),
            "uimage-size-past-chip": dict(layout="plain", probe=["ofpart"], corrupt=["0x2000c=7fffffff"]),
            "squashfs-size-past-rootfs": dict(layout="plain", probe=["ofpart"], corrupt=["0x40028=ffffff00"]),
            "seama-size-past": dict(layout="seama", probe=["ofpart"], corrupt=["0x20008=7fffffff"]),
            "redboot-truncated": dict(layout="redboot", probe=["RedBoot", "ofpart"], corrupt=["0x3e0400=ffff"]),
            "obsolete": dict(layout="plain", probe=["ofoldpart"], table=(),
                             extra='partitions = <0x0 0x20001 0x20000 0x3d0000 0x3f0000 0x10001>;'
                                   'partition-names = "boot", "fw";'),
        }
        spi_cases = {
            "spi-cmdline": dict(bootargs="mtdparts=spi0.0:256k(u-boot)ro,64k(env),-(firmware)"),
            "spi-cmdline-split": dict(bootargs="mtdparts=spi0.0:128k(u-boot)ro,-(firmware)"),
        }
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            futures = {k: pool.submit(run_case, **v) for k, v in cases.items()}
            futures.update({k: pool.submit(run_spi_case, **v) for k, v in spi_cases.items()})
            cls.runs = {k: f.result() for k, f in futures.items()}

    def parts(self, name):
        return partitions(self.runs[name][1].out)

    def test_firmware_splits(self):
        for name, kernel in (("plain", None), ("wrgg", None), ("lzma", None), ("edimax", None),
                             ("netgear-2004", None), ("netgear-3700", None)):
            with self.subTest(name):
                info, b = self.runs[name]
                self.assertEqual(self.parts(name), split_of(info), b.out)
        info, b = self.runs["plain"]
        lines = log_lines(b.out)
        self.assertIn('Creating 3 MTD partitions on "1e000000.flash":', lines)
        self.assertIn("3 ofpart partitions found on MTD device 1e000000.flash", lines)
        self.assertIn("2 uimage-fw partitions found on MTD device firmware", lines)
        self.assertIn("1 squashfs-split partitions found on MTD device rootfs", lines)
        self.assertIn('0x000000000000-0x000000020000 : "u-boot"', lines)

    def test_seama_with_metadata(self):
        # The root right behind the image (not on a block boundary), or
        # found by the search from 512 KiB.
        for name in ("seama", "seama-search"):
            with self.subTest(name):
                info, b = self.runs[name]
                self.assertEqual(self.parts(name), split_of(info, kernel_start=0x20040), b.out)
                self.assertIn("2 seama-fw partitions found on MTD device firmware", log_lines(b.out))
        self.assertNotEqual(self.runs["seama"][0]["rootfs"] % 0x10000, 0)

    def test_header_in_the_second_block(self):
        info, b = self.runs["second-block"]
        # "rootfs" comes first and gives up its tail before "kernel" is added.
        self.assertEqual(self.parts("second-block")[2:5],
                         [("rootfs", 0x20000, info["kernel"]), ("rootfs_data", info["rootfs_data"], info["kernel"]),
                          ("kernel", info["kernel"], info["kernel_end"])], b.out)

    def test_refused_firmware_headers(self):
        for name in ("lzma-bad-dict", "netgear-2004-type7"):
            with self.subTest(name):
                info, b = self.runs[name]
                names = [p[0] for p in self.parts(name)]
                self.assertNotIn("kernel", names, b.out)
                self.assertEqual(names, ["u-boot", "firmware", "art"])

    def test_tplink(self):
        info, b = self.runs["tplink"]
        self.assertEqual(self.parts("tplink"),
                         [("u-boot", 0, 0x20000), ("kernel", 0x20000, info["rootfs"]), ("rootfs", info["rootfs"], ART),
                          ("rootfs_data", info["rootfs_data"], ART), ("art", ART, SIZE), ("firmware", 0x20000, ART)],
                         b.out)
        info, b = self.runs["tplink-64k"]
        self.assertEqual(self.parts("tplink-64k")[:2], [("u-boot", 0, 0x10000), ("kernel", 0x10000, info["rootfs"])])
        # "hsqs" right after the kernel wins over the header's root offset.
        info, b = self.runs["tplink-adjacent"]
        self.assertEqual(self.parts("tplink-adjacent")[2][:2], ("rootfs", info["rootfs"]), b.out)
        self.assertNotEqual(info["rootfs"], 0x120000)

    def test_corrupt_tplink_headers_are_no_header(self):
        for name in ("tplink-root-past-art", "tplink-bad-version"):
            with self.subTest(name):
                _, b = self.runs[name]
                self.assertIn("1e000000.flash: no TP-Link header found", log_lines(b.out))
                # The next parser's table: nothing overlaps "art".
                self.assertEqual([p[0] for p in self.parts(name)][:2], ["u-boot", "firmware"], b.out)
                for n, s, e in self.parts(name):
                    if n not in ("art",):
                        self.assertLessEqual(e, ART, (n, s, e))

    def test_myloader(self):
        info, b = self.runs["myloader"]
        self.assertEqual(self.parts("myloader")[:5],
                         [("myloader", 0, 0x10000), ("partition_table", 0x10000, 0x20000),
                          ("kernel", 0x30000, info["rootfs"]), ("partition1", info["rootfs"], ART),
                          ("partition2", ART, SIZE)], b.out)

    def test_redboot_both_byte_orders(self):
        for name in ("redboot", "redboot-swapped"):
            with self.subTest(name):
                info, b = self.runs[name]
                lines = log_lines(b.out)
                self.assertIn("Searching for RedBoot partition table in 1e000000.flash at offset 0x3e0000", lines)
                got = self.parts(name)
                self.assertEqual([p[0] for p in got], ["RedBoot", "kernel", "rootfs", "rootfs_data",
                                                       "FIS directory", "a-name-of-16-chr"], b.out)
                # "rootfs" widened up to the next entry's block.
                self.assertEqual(got[2], ("rootfs", info["rootfs"], 0x3e0000))
        # Not in the second-to-last block: the next one is read too.
        info, b = self.runs["redboot-last"]
        lines = log_lines(b.out)
        self.assertEqual([l for l in lines if l.startswith("Searching for RedBoot")],
                         ["Searching for RedBoot partition table in 1e000000.flash at offset 0x3e0000",
                          "Searching for RedBoot partition table in 1e000000.flash at offset 0x3f0000"], b.out)
        self.assertEqual([p[0] for p in self.parts("redboot-last")][:3], ["RedBoot", "kernel", "rootfs"])

    def test_cybertan(self):
        info, b = self.runs["cybertan"]
        nv = SIZE - 0x20000
        self.assertEqual(self.parts("cybertan"),
                         [("u-boot", 0, 0x40000), ("kernel", 0x40000, info["rootfs"]), ("rootfs", info["rootfs"], nv),
                          ("rootfs_data", info["rootfs_data"], nv), ("nvram", nv, ART), ("art", ART, SIZE),
                          ("firmware", 0x40000, nv)], b.out)
        _, b = self.runs["cybertan-huge-kernel"]
        self.assertIn("1e000000.flash: no TRX header found", log_lines(b.out))
        self.assertNotIn("nvram", [p[0] for p in self.parts("cybertan-huge-kernel")])

    def test_serial_nor_chip(self):
        info, b = self.runs["spi-cmdline"]
        lines = log_lines(b.out)
        self.assertIn("3 cmdlinepart partitions found on MTD device spi0.0", lines, b.out)
        self.assertIn('Creating 3 MTD partitions on "spi0.0":', lines)
        self.assertEqual(self.parts("spi-cmdline")[:3], [("u-boot", 0, 0x40000), ("env", 0x40000, 0x50000),
                                                     ("firmware", 0x50000, 0x1000000)], b.out)
        # On the SPI chip the firmware splits as on the parallel one.
        info, b = self.runs["spi-cmdline-split"]
        end = 0x1000000
        self.assertEqual(self.parts("spi-cmdline-split")[:5],
                         [("u-boot", 0, 0x20000), ("firmware", 0x20000, end), ("kernel", 0x20000, info["rootfs"]),
                          ("rootfs", info["rootfs"], end), ("rootfs_data", info["rootfs_data"], end)], b.out)

    def test_command_line_tables(self):
        _, b = self.runs["cmdline"]
        got = self.parts("cmdline")
        self.assertEqual(got[:3], [("u-boot", 0, 0x40000), ("env", 0x40000, 0x50000), ("firmware", 0x50000, 0x1000000)],
                         b.out)
        self.assertIn("3 cmdlinepart partitions found on MTD device spi0.0", log_lines(b.out))
        _, b = self.runs["cmdline-offsets"]
        self.assertEqual(self.parts("cmdline-offsets"), [("x", 2 * MiB, 3 * MiB), ("y", 3 * MiB, 4 * MiB)], b.out)
        _, b = self.runs["cmdline-fill-up"]
        self.assertIn("mtd: no partitions allowed after a fill-up partition", log_lines(b.out))
        _, b = self.runs["cmdline-fill-up-only"]
        self.assertIn("mtd: failed to find partitions; one or more parsers reports errors (-22)", log_lines(b.out))
        # The next parser in the list still gives the table.
        self.assertEqual([p[0] for p in self.parts("cmdline-fill-up")][:2], ["u-boot", "firmware"])

    def test_corrupt_layouts(self):
        # A header whose image would pass the chip's end is no header.
        for name in ("uimage-size-past-chip", "seama-size-past"):
            with self.subTest(name):
                _, b = self.runs[name]
                self.assertEqual([p[0] for p in self.parts(name)], ["u-boot", "firmware", "art"], b.out)
        _, b = self.runs["squashfs-size-past-rootfs"]
        self.assertIn('mtdsplit: squashfs has invalid size in "rootfs"', log_lines(b.out))
        self.assertNotIn("rootfs_data", [p[0] for p in self.parts("squashfs-size-past-rootfs")])
        # A directory ended early lists only the entries before the end.
        _, b = self.runs["redboot-truncated"]
        self.assertEqual([p[0] for p in self.parts("redboot-truncated")],
                         ["RedBoot", "kernel", "rootfs", "rootfs_data", "FIS directory"], b.out)
        for name, (_, b) in self.runs.items():
            for n, s, e in partitions(b.out):
                self.assertLessEqual(e, 16 * MiB if "cmdline" in name else SIZE, (name, n))

    def test_default_list_and_obsolete_binding(self):
        _, b = self.runs["default-list"]
        self.assertIn("3 ofpart partitions found on MTD device 1e000000.flash", log_lines(b.out))
        _, b = self.runs["obsolete"]
        lines = log_lines(b.out)
        self.assertTrue(any(l.startswith("Device tree uses obsolete partition map binding: ") for l in lines), b.out)
        self.assertEqual(self.parts("obsolete")[:3],
                         [("boot", 0, 0x20000), ("fw", 0x20000, ART), ("unnamed", ART, SIZE)], b.out)

    def test_the_chip_and_its_query(self):
        _, b = self.runs["plain"]
        lines = log_lines(b.out)
        self.assertIn("1e000000.flash: Found 1 x16 devices at 0x0 in 16-bit bank. Manufacturer ID 0x000001 "
                      "Chip ID 0x002201", lines)
        self.assertIn("  Amd/Fujitsu Extended Query version 1.3.", lines)
        self.assertIn("number of CFI chips: 1", lines)


if __name__ == "__main__":
    unittest.main()
