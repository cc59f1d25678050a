"""CPU probing of both emulated cores, and of configurations changed through
the emulator's Config overrides: what lands in cpu_data, what the boot
prints, and the configurations the probe refuses."""
import os
import re
import unittest

from veska_boot import ENDED, EXIT_HALT, BootTestCase, boot, selftests, scratch_dir

# Reset values of the emulated cores (docs/emulator.md, emu/cpu_cp0.cpp).
CONFIG0 = 1 << 31 | 1 << 15 | 1 << 10 | 1 << 7 | 2
CACHES_64K = 3 << 22 | 4 << 19 | 3 << 16 | 3 << 13 | 4 << 10 | 3 << 7
CONFIG1_24K = 1 << 31 | CACHES_64K | 1 << 3 | 1 << 1 | 15 << 25
CONFIG1_74K = 1 << 31 | CACHES_64K | 1 << 3 | 1 << 1 | 31 << 25

DECODED = 0x1228A | 0x1 | 0x100 | 0x4000 | 0x80000 | 0x400000 | 0x40000


def cpu_data(b):
    m = re.search(r"^# cpu_data (.*)$", b.out, re.M)
    if not m:
        return None
    fields = dict(re.findall(r"(\w+)=(\S+)", m.group(1)))
    fields["name"] = re.search(r"name=(.*?) isa=", m.group(1)).group(1)
    return fields


def config(n, value):
    return ["-cpu-config", "%d=0x%x" % (n, value)]


class CpuProbe(BootTestCase):
    def probe(self, *extra, append=None):
        b, r = selftests("cpu_probe.report", extra=list(extra), append=append)
        self.assertSelftestsPass(b, r)
        d = cpu_data(b)
        self.assertIsNotNone(d, b.out)
        return b, d

    def test_emulated_cores(self):
        cases = [
            ("24Kc", "00019374", "MIPS 24Kc", "0x32", "16", "0x0"),
            ("74Kc", "0001974c", "MIPS 74Kc", "0x35", "32", "0x50"),
        ]
        for core, prid, name, cpu_type, tlb, ases in cases:
            with self.subTest(core=core):
                b, r = selftests("cpu_probe", extra=["-cpu", core])
                self.assertSelftestsPass(b, r)
                self.assertIn("CPU0 revision is: %s (%s)" % (prid, name), b.out)
                self.assertNotIn("FPU revision is", b.out)
                self.assertIn("Primary instruction cache 64kB, VIPT, 4-way, linesize 32 bytes.", b.out)
                self.assertIn("Primary data cache 64kB, 4-way, VIPT, cache aliases, linesize 32 bytes", b.out)
                d = cpu_data(b)
                self.assertEqual((d["name"], d["type"], d["tlb"], d["vtlb"], d["ases"]),
                                 (name, cpu_type, tlb, tlb, ases))
                self.assertEqual(int(d["options"], 16), DECODED)
                self.assertEqual((d["isa"], d["wc"], d["fpu"], d["ftlb"]), ("0x31", "0x400", "0x730000", "0x0"))

    def test_decoded_configurations(self):
        ext = 1 << 31 | 1 << 5  # Config3 with Config4 present
        cases = [
            ("64 TLB entries", config(1, (CONFIG1_24K & ~(63 << 25)) | 63 << 25), {"tlb": "64"}),
            ("DSP on a 24Kc", config(3, 0xC20), {"ases": "0x50"}),
            ("MIPS16, MDMX, SmartMIPS",
             config(1, CONFIG1_24K | 1 << 2 | 1 << 5) + config(3, 1 << 1 | 1 << 5), {"ases": "0xb"}),
            ("TLB extension and KScratch",
             config(3, ext) + config(4, 1 << 14 | 2 | 0x0C << 16), {"tlb": "144", "kscratch": "0xc"}),
            ("fixed-page TLB",
             config(0, (CONFIG0 & ~(7 << 7)) | 4 << 7) + config(3, ext) + config(4, 2 << 14 | 1 << 8 | 2 << 4 | 5),
             {"tlb": "144", "vtlb": "16", "ftlb": "32x4"}),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                b, d = self.probe("-cpu", "24Kc", *extra)
                for k, v in want.items():
                    self.assertEqual(d[k], v, (k, b.out))
        # Config4.M: Config5 is read as well; its EVA bit shows.
        b, d = self.probe("-cpu", "24Kc", *(config(3, ext) + config(4, 1 << 31) + config(5, 1 << 28)))
        self.assertTrue(int(d["options"], 16) & 0x80000000)

    def test_fixed_page_tlb_refused_page_size(self):
        # The page-size field does not take 4 KiB: the variable TLB alone.
        extra = config(0, (CONFIG0 & ~(7 << 7)) | 4 << 7) + config(3, 1 << 31) + config(4, 3 << 14 | 3 << 8)
        b, d = self.probe("-cpu", "24Kc", *extra)
        self.assertIn("PAGE_SIZE 0x1000 is not supported by FTLB (config4=0x%x)" % (3 << 14 | 3 << 8), b.out)
        self.assertEqual((d["tlb"], d["ftlb"]), ("16", "0x0"))
        self.assertFalse(int(d["options"], 16) & (0x200 << 32))

    def test_cache_geometry_from_config1(self):
        cases = [
            (2, "32kB", "cache aliases"),  # 8 KiB ways
            (1, "16kB", "no aliases"),  # 4 KiB ways
        ]
        for sets_code, size, aliases in cases:
            with self.subTest(size=size):
                c1 = CONFIG1_24K & ~(7 << 22 | 7 << 13) | sets_code << 22 | sets_code << 13
                b = boot(extra=["-cpu", "24Kc"] + config(1, c1))
                self.assertIn("Primary instruction cache %s, VIPT, 4-way, linesize 32 bytes." % size, b.out)
                self.assertIn("Primary data cache %s, 4-way, VIPT, %s, linesize 32 bytes" % (size, aliases), b.out)
        # Config7 bit 16: a physically indexed data cache never aliases.
        b = boot(extra=["-cpu", "24Kc"] + config(7, 1 << 31 | 1 << 16))
        self.assertIn("Primary data cache 64kB, 4-way, PIPT, no aliases, linesize 32 bytes", b.out)

    def test_options_switch_features_off(self):
        b, d = self.probe("-cpu", "74Kc", append="nodsp nohtw noftlb nofpu")
        self.assertEqual(d["ases"], "0x0")
        self.assertEqual(d["tlb"], "32")
        self.assertNotIn("FTLB", b.out)

    def test_scratch_pad_ram_placed_and_reported(self):
        # Each emulated scratch-pad is one 8 KiB region whose tags repeat at
        # every further region index: the repeat ends the probe.
        cases = [
            ("none", CONFIG0, []),
            ("data", CONFIG0 | 1 << 23, ["DSPRAM0: PA=1c100000,Size=00002000,enabled"]),
            ("both", CONFIG0 | 1 << 23 | 1 << 24,
             ["ISPRAM0: PA=1c000000,Size=00002000,enabled", "DSPRAM0: PA=1c100000,Size=00002000,enabled"]),
        ]
        for name, c0, lines in cases:
            with self.subTest(name):
                b, _ = self.probe(*config(0, c0))
                self.assertEqual(re.findall(r"[ID]SPRAM\d.*", b.out), lines)
                self.assertNotIn("vp=", b.out)  # the test pattern read back intact

    def test_refused_configurations(self):
        cases = [
            ("ISA type 1", config(0, CONFIG0 | 1 << 13), "Unsupported ISA type, c0.config0: 1."),
            ("release 4", config(0, (CONFIG0 & ~(7 << 10)) | 3 << 10), "Unsupported ISA type, c0.config0: 0."),
            ("instruction line size 7", config(1, CONFIG1_24K | 7 << 19), "Invalid icache line size"),
            ("data line size 7", config(1, CONFIG1_24K | 7 << 10), "Invalid dcache line size"),
            ("second-level cache", config(2, 1 << 31 | 4 << 4),
             "Dunno how to handle MIPS32 / MIPS64 second level cache"),
        ]
        d = scratch_dir("veska-probe-")
        for name, extra, text in cases:
            with self.subTest(name):
                # A refusal during the CPU probe comes before any console
                # exists, so the message is only in the log ring: read it
                # from the RAM the board was left with.
                ram = os.path.join(d, "ram.bin")
                b = boot(extra=["-cpu", "24Kc", "-dump-ram", ram] + extra, icount_limit=50_000_000)
                with open(ram, "rb") as f:
                    mem = f.read()
                self.assertIn(("Kernel panic - not syncing: " + text).encode(), mem)
                self.assertNotIn("Kernel command line", b.out)


if __name__ == "__main__":
    unittest.main()
