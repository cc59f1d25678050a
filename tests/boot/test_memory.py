"""Memory management on the emulated boards: the zone, zone-list and memory
report lines for several RAM sizes, the movable-zone options, the freeing
of start-up memory at the end of boot, the TLB and slab options, and the
allocator self-tests on both cores and at the sizes where the allocator
changes behaviour (no mobility grouping under 16 MiB of pages, no per-CPU
list under 32 MiB)."""
import re
import subprocess
import unittest

from veska_boot import ELF, ENDED, BootTestCase, boot, init_initrd, selftests

PAGE = 4096
# Bytes of one page record.
PAGE_RECORD = 32

SUITES = "page_alloc,boot_mem,percpu,slab,mempool,dmapool,uasm,tlb,vmalloc,dma_io"
# With 16 MiB the kernel, the first unmovable allocations and the crash log
# (1 MiB below the end of RAM) leave one whole free pageblock: the cases
# that need two run at the larger sizes only.
SMALL_MEMORY_OMITS = (",-page_alloc.block_likely_to_merge_goes_to_tail"
                      ",-page_alloc.fallback_order_without_stealing"
                      ",-page_alloc.refill_goes_on_through_the_fallback"
                      ",-page_alloc.unmovable_request_steals_the_block")
ICOUNT = 4_000_000_000

MEMORY_LINE = re.compile(
    r"^Memory: (\d+)K/(\d+)K available \((\d+)K kernel code, (\d+)K rwdata, (\d+)K rodata, "
    r"(\d+)K init, (\d+)K bss, (\d+)K reserved, (\d+)K cma-reserved\)$", re.M)
FREEING_INIT = re.compile(r"^Freeing unused kernel memory: (\d+)K \(([0-9a-f]{8}) - ([0-9a-f]{8})\)$", re.M)


def symbols(image):
    out = subprocess.run(["llvm-nm", image], capture_output=True, check=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def mem_range(end):
    return "[mem 0x%016x-0x%016x]" % (0, end - 1)


class BootLines(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.syms = symbols(ELF)

    def section_kib(self, start, end):
        return (self.syms[end] - self.syms[start]) // 1024

    def test_lines_follow_the_ram_size(self):
        for mib in (16, 32, 64, 128):
            with self.subTest(mib=mib):
                b = boot(extra=["-m", "%dM" % mib])
                self.assertIn(b.rc, ENDED, b.err)
                size = mib << 20
                lines = b.lines()
                self.assertIn("  Normal   " + mem_range(size), lines, b.out)
                self.assertIn("  node   0: " + mem_range(size), lines, b.out)
                self.assertIn("Initmem setup node 0 " + mem_range(size), lines, b.out)
                # Before the watermarks exist, the total is every frame but
                # those the page records take.
                frames = size // PAGE
                total = frames - (frames * PAGE_RECORD + PAGE - 1) // PAGE
                grouping = "off" if total < 4096 else "on"
                self.assertIn("Built 1 zonelists in Zone order, mobility grouping %s.  Total pages: %d"
                              % (grouping, total), lines, b.out)

                m = MEMORY_LINE.search(b.out)
                self.assertIsNotNone(m, b.out)
                avail, present, code, rw, ro, init, bss, reserved, cma = map(int, m.groups())
                self.assertEqual(present, size // 1024)
                self.assertEqual(code, self.section_kib("_text", "_etext"))
                self.assertEqual(rw, self.section_kib("_sdata", "_edata"))
                self.assertEqual(ro, self.section_kib("__start_rodata", "__end_rodata"))
                self.assertEqual(init, self.section_kib("__init_begin", "__init_end"))
                self.assertEqual(bss, self.section_kib("__bss_start", "__bss_stop"))
                self.assertEqual(cma, 0)
                # The image and the page records stay reserved; what is
                # available was handed over and is no more than the rest.
                self.assertGreaterEqual(reserved * 1024,
                                        self.syms["_end"] - self.syms["_text"] + frames * PAGE_RECORD)
                self.assertLessEqual(avail, present - reserved)
                self.assertGreater(avail, present - reserved - 256)
                self.assertEqual(avail % 4, 0)

    def test_start_up_memory_is_freed_at_the_end_of_boot(self):
        b = boot(extra=init_initrd())
        self.assertIn(b.rc, ENDED, b.err)
        m = FREEING_INIT.search(b.out)
        self.assertIsNotNone(m, b.out)
        begin, end = self.syms["__init_begin"], self.syms["__init_end"]
        self.assertEqual((int(m.group(2), 16), int(m.group(3), 16)), (begin, end))
        self.assertEqual(int(m.group(1)), (end - begin) // 1024)
        # The report of boot memory comes first, the freeing after it.
        self.assertLess(b.out.index("Memory: "), m.start())

    def test_movable_zone_options(self):
        cases = [("movablecore=16M", 0x3000000), ("kernelcore=40M", 0x2800000)]
        for option, start in cases:
            with self.subTest(option=option):
                b = boot(append=option)
                self.assertIn(b.rc, ENDED, b.err)
                lines = b.lines()
                i = lines.index("Movable zone start for each node")
                self.assertEqual(lines[i + 1], "  Node 0: 0x%016x" % start, b.out)
        b = boot()
        lines = b.lines()
        i = lines.index("Movable zone start for each node")
        self.assertEqual(lines[i + 1], "Early memory node ranges", b.out)

    def test_tlb_size_option(self):
        b = boot(append="ntlb=8", extra=init_initrd())
        self.assertIn(b.rc, ENDED, b.err)
        self.assertIn("Restricting TLB to 8 entries", b.lines(), b.out)
        self.assertRegex(b.out, FREEING_INIT)
        for bad in ("1", "200"):
            b = boot(append="ntlb=" + bad, extra=init_initrd())
            self.assertIn("Ignoring invalid argument ntlb=" + bad, b.lines(), b.out)
            self.assertRegex(b.out, FREEING_INIT)

    def test_slab_options(self):
        b = boot()
        self.assertIn("SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1", b.lines(), b.out)
        b = boot(append="slub_max_order=1 slub_min_objects=4")
        self.assertIn("SLUB: HWalign=32, Order=0-1, MinObjects=4, CPUs=1, Nodes=1", b.lines(), b.out)


class SelfTests(BootTestCase):
    def run_suites(self, suites=SUITES, **kw):
        b, results = selftests(suites, icount_limit=ICOUNT, timeout=300, **kw)
        self.assertSelftestsPass(b, results)
        return b

    def test_both_cores(self):
        for machine in ("ar9331", "ar9344"):
            with self.subTest(machine=machine):
                b = self.run_suites(machine=machine)
                # The double free is caught with the bad-page report.
                self.assertRegex(b.out, re.compile(
                    r"^BUG: Bad page state in process \S+  pfn:[0-9a-f]{5}\n"
                    r"page:[0-9a-f]{8} count:-1 mapcount:0 mapping:  \(null\) index:0x0\n"
                    r"flags: 0x0\(\)\n"
                    r"page dumped because: nonzero _count$", re.M))
                self.assertRegex(b.out, re.compile(
                    r"^page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag\(s\) set\n"
                    r"bad because of flags:\nflags: 0x20\(lru\)$", re.M))
                self.assertRegex(b.out, r"(?m)^BUG selftest-df: double free of object [0-9a-f]{8}$")
                # A DMA pool's bad free and busy destroy are reported.
                self.assertRegex(b.out, r"(?m)^dma_pool_free buffer, [0-9a-f]{8}/[0-9a-f]+ \(bad dma\)$")
                self.assertRegex(b.out, r"(?m)^dma_pool_destroy buffer, [0-9a-f]{8} busy$")

    def test_small_and_split_memory(self):
        # 16 MiB: mobility grouping off; 32 MiB: per-CPU high mark 0;
        # a movable zone above Normal; slab merging off.
        cases = [(["-m", "16M"], None), (["-m", "32M"], None), (["-m", "64M"], "movablecore=16M"),
                 (["-m", "128M"], "kernelcore=100M"), ([], "slab_nomerge")]
        for extra, append in cases:
            with self.subTest(extra=extra, append=append):
                small = extra == ["-m", "16M"]
                b = self.run_suites(extra=extra, append=append,
                                    suites=SUITES + SMALL_MEMORY_OMITS if small else SUITES)
                ran = re.findall(r"(?m)^ok \d+ - (\S+)$", b.out)
                # Two whole free blocks of 1024 pages beside the image: always
                # there from 64 MiB, at 32 MiB only while the image leaves them.
                fallback = "page_alloc.fallback_order_without_stealing"
                if small:
                    self.assertNotIn(fallback, ran)
                elif extra == ["-m", "32M"] and fallback not in ran:
                    self.assertIn(fallback + " # SKIP needs two free blocks of 1024 pages", b.out)
                else:
                    self.assertIn(fallback, ran)
                # At 16 MiB the boot itself turns grouping off; the case sets
                # it off for itself, and there it may find no whole block
                # left beside the image.
                if small:
                    self.assertIn("mobility grouping off", b.out)
                else:
                    self.assertIn("page_alloc.grouping_off_keeps_one_type", ran)


if __name__ == "__main__":
    unittest.main()
