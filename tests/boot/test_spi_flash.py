"""Serial NOR flash on the emulated SPI controller: the self-test image's
board helper puts two "m25p80" devices on chip selects 0 and 1; each boot
gives chip select 0 an image (a snapshot drive, so the files stay as they
were) and checks what the driver found, the flash commands the emulator
logged (-d flash) and the self-tests' results."""
import concurrent.futures
import os
import re
import tempfile
import unittest

from veska_boot import BootTestCase, selftests

MIB = 1 << 20
LIMIT = 3_000_000_000


def image(size, fill=b"\xff"):
    fd, path = tempfile.mkstemp(prefix="veska-spi-", suffix=".img")
    with os.fdopen(fd, "wb") as f:
        f.write(fill * size)
    return path


def run(names, size, *flash_opts, drives=1, append=None):
    paths = [image(size) for _ in range(drives)]
    try:
        extra = ["-d", "flash"]
        for path in paths:
            extra += ["-drive", "file=%s,if=mtd,format=raw,snapshot=on" % path]
        return selftests(names, extra=extra + list(flash_opts), icount_limit=LIMIT, timeout=300, append=append)
    finally:
        for path in paths:
            os.unlink(path)


def commands(b):
    """The chip-select-0 commands the emulator logged, in order."""
    return [l[len("flash cs0: "):] for l in b.err.splitlines() if l.startswith("flash cs0: ")]


SCENARIOS = {
    # name: (self-tests, image size, emulator options)
    "mx8": ("soc_spi,spi_nor", 8 * MIB, ()),
    "mx16": ("soc_spi.window_reads_and_their_refusals", 16 * MIB, ()),
    "mx32": ("soc_spi.window_reads_and_their_refusals,spi_nor.page_writes_split_at_page_boundaries", 32 * MIB, ()),
    "s25": ("spi_nor", 32 * MIB, ("-flash-chip", "s25fl256s1")),
    "sst": ("spi_nor.page_writes_split_at_page_boundaries", 4 * MIB, ("-flash-chip", "sst25vf032b")),
    "f25": ("spi_nor.block_protect_lock_arithmetic", 4 * MIB, ("-flash-chip", "f25l32pa")),
    "chip_erase": ("spi_nor.whole_chip_erase", 4 * MIB, ()),
    "ef4014": ("soc_spi.access_time_from_the_ahb_clock", 1 * MIB, ("-flash-chip", "m25p80", "-flash-id", "ef4014")),
    "ef4017": ("soc_spi.access_time_from_the_ahb_clock", 8 * MIB, ("-flash-id", "ef4017")),
    "unknown": ("soc_spi.access_time_from_the_ahb_clock", 4 * MIB, ("-flash-id", "123456")),
}
# Scenarios with more than one chip or a command line of their own.
SPECIAL = {
    "pair": ("board_helpers.flash_pair_joins_both_chips,soc_spi", 8 * MIB, (), {"drives": 2}),
    "mtdparts": ("soc_spi.access_time_from_the_ahb_clock", 16 * MIB, (),
                 {"append": "mtdparts=spi0.0:256k(u-boot)ro,64k(env),-(firmware)"}),
}


class SpiFlash(BootTestCase):
    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(max(1, min(len(SCENARIOS), (os.cpu_count() or 2) // 2))) as pool:
            futures = {k: pool.submit(run, v[0], v[1], *v[2]) for k, v in SCENARIOS.items()}
            futures.update({k: pool.submit(run, v[0], v[1], *v[2], **v[3]) for k, v in SPECIAL.items()})
            cls.runs = {k: f.result() for k, f in futures.items()}

    def passed(self, name):
        b, results = self.runs[name]
        self.assertSelftestsPass(b, results)
        return b, results

    def test_chip_named_m25p80_is_identified_by_its_id(self):
        b, results = self.passed("mx8")
        self.assertIn("m25p80 spi0.0: found mx25l6405d, expected m25p80\n", b.out)
        self.assertIn("m25p80 spi0.0: mx25l6405d (8192 Kbytes)\n", b.out)
        # Nothing on chip select 1: its id reads as ones.
        self.assertIn("m25p80 spi0.1: unrecognized JEDEC id bytes: ff, ff, ff\n", b.out)
        # Writes and erases ran on the chip, none was skipped for lack of a chip.
        self.assertTrue(results["spi_nor.page_writes_split_at_page_boundaries"])
        self.assertNotRegex(b.out, r"ok \d+ - (soc_spi|spi_nor)\.\S+ # SKIP needs a flash chip")

    def test_page_writes_split_with_ready_wait_and_write_enable(self):
        b, _ = self.passed("mx8")
        cmds = commands(b)
        i = cmds.index("02 addr 0x0100c8 data 56")
        j = cmds.index("02 addr 0x010100 data 244")
        between = cmds[i + 1:j]
        self.assertTrue(between and between[-1] == "06", between)
        self.assertTrue(any(c.startswith("05 status") for c in between[:-1]), between)
        self.assertTrue(cmds[j + 1].startswith("05 status"), cmds[j:j + 2])
        self.assertEqual(cmds[i - 1], "06")

    def test_misaligned_erase_sends_nothing(self):
        b, _ = self.passed("mx8")
        cmds = commands(b)
        # Only the aligned two-sector erase reached the chip.
        self.assertEqual(cmds.count("d8 addr 0x020000"), 1)
        self.assertEqual(cmds.count("d8 addr 0x030000"), 1)
        k = cmds.index("d8 addr 0x020000")
        self.assertEqual(cmds[k - 1], "06")
        self.assertNotIn("c7", cmds)

    def test_address_width_by_size_and_maker(self):
        b16, _ = self.passed("mx16")
        self.assertIn("mx25l12805d (16384 Kbytes)", b16.out)
        self.assertNotIn("b7", commands(b16))
        # 32 MiB Macronix: switched to 4-byte addresses; the window refuses
        # them, so reads go by messages with 0B and the dummy byte.
        b32, _ = self.passed("mx32")
        self.assertIn("mx25l25635e (32768 Kbytes)", b32.out)
        c32 = commands(b32)
        self.assertIn("b7", c32)
        self.assertTrue(any(re.match(r"0b addr 0x[0-9a-f]{8} read \d+$", c) for c in c32), c32[-20:])
        self.assertIn("02 addr 0x000100c8 data 56", c32)
        # Manufacturer 01 at 32 MiB keeps its mode and uses the 4-byte opcodes.
        bs, _ = self.passed("s25")
        self.assertIn("s25fl256s1 (32768 Kbytes)", bs.out)
        cs = commands(bs)
        self.assertNotIn("b7", cs)
        self.assertTrue(any(re.match(r"0c addr 0x[0-9a-f]{8} read \d+$", c) for c in cs), cs[-20:])
        self.assertIn("12 addr 0x000100c8 data 56", cs)
        self.assertIn("dc addr 0x00020000", cs)
        self.assertFalse(any(c.startswith(("03 ", "0b ", "02 ", "d8 ")) for c in cs), cs)

    def test_aai_write_at_an_odd_offset(self):
        b, _ = self.passed("sst")
        cmds = commands(b)
        i = cmds.index("02 addr 0x010401 data 1")
        seq = [c for c in cmds[i:] if not c.startswith("05 ")]
        self.assertEqual(seq[:5], ["02 addr 0x010401 data 1", "06", "ad addr 0x010402 data 2", "ad data 2",
                                   "04 (AAI ends)"], seq[:8])
        # No trailing byte: 1 + 2 + 2.
        self.assertFalse(any(c.startswith("02 ") for c in seq[1:6]))

    def test_block_protection_on_f25l32pa(self):
        b, results = self.passed("f25")
        self.assertTrue(results["spi_nor.block_protect_lock_arithmetic"])
        self.assertNotIn("block_protect_lock_arithmetic # SKIP", b.out)
        cmds = commands(b)
        self.assertIn("01 status 0x04", cmds)  # BP 1
        self.assertIn("01 status 0x08", cmds)  # BP 2
        self.assertIn("02 addr 0x3fffff data 1 refused (protected)", cmds)

    def test_whole_chip_erase_uses_c7(self):
        b, results = self.passed("chip_erase")
        self.assertTrue(results["spi_nor.whole_chip_erase"])
        cmds = commands(b)
        k = cmds.index("c7")
        self.assertEqual(cmds[k - 1], "06")
        self.assertFalse(any(c.startswith("d8 ") for c in cmds))

    def test_ids_of_rows_that_share_them_and_unknown_ids(self):
        b, _ = self.passed("ef4014")
        self.assertIn("m25p80 spi0.0: found s25fl008k, expected m25p80\n", b.out)
        self.assertIn("s25fl008k (1024 Kbytes)", b.out)
        b, _ = self.passed("ef4017")
        self.assertIn("s25fl064k (8192 Kbytes)", b.out)
        b, _ = self.passed("unknown")
        self.assertIn("m25p80 spi0.0: unrecognized JEDEC id bytes: 12, 34, 56\n", b.out)
        self.assertNotIn("Kbytes", b.out)


    def test_two_chips_join_into_flash(self):
        b, results = self.passed("pair")
        self.assertTrue(results["board_helpers.flash_pair_joins_both_chips"])
        self.assertNotIn("flash_pair_joins_both_chips # SKIP", b.out)
        self.assertIn('Concatenating MTD devices:\n(0): "spi0.0"\n(1): "spi0.1"\ninto device "flash"\n', b.out)
        # Chip select 1 has no window: its reads are messages.
        cs1 = [l for l in b.err.splitlines() if l.startswith("flash cs1: ")]
        self.assertTrue(any(re.match(r"flash cs1: 0b addr 0x[0-9a-f]{6} read \d+$", l) for l in cs1), cs1[-10:])

    def test_board_chip_cut_by_the_command_line(self):
        b, _ = self.passed("mtdparts")
        self.assertIn('Creating 3 MTD partitions on "spi0.0":\n'
                      '0x000000000000-0x000000040000 : "u-boot"\n'
                      '0x000000040000-0x000000050000 : "env"\n'
                      '0x000000050000-0x000001000000 : "firmware"\n', b.out)


if __name__ == "__main__":
    unittest.main()
