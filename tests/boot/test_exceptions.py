"""Exceptions, system calls, traps and interrupts at the processor, run
inside the self-test image: the suites pass, the oops reports on the console
have their register dumps, the interrupt cascades work on every SoC, and the
write-buffer flush runs before the handler of its line."""
import os
import re
import struct
import shutil
import subprocess
import unittest

from veska_boot import ELF, SELFTEST_ELF, BootTestCase, boot, machines, selftests, scratch_dir

SUITES = "exceptions,syscall,traps,unaligned,branch,switch,irq,extable"

OOPS = [
    "Break instruction in kernel code",
    "Kernel bug detected",
    "Math emu break/trap",
    "Break instruction in kernel code",
    "Trap instruction in kernel code",
    "Integer overflow",
    "Reserved instruction in kernel code",
]


def reports(out):
    """The oops reports: header message, counter and the text up to the
    next report or test line."""
    found = []
    for m in re.finditer(r"^([^\n]+)\[#(\d+)\]:\n(.*?)(?=^[^\n]+\[#\d+\]:$|^ok |^not ok )", out,
                         re.M | re.S):
        found.append((m.group(1), int(m.group(2)), m.group(3)))
    return found


class Exceptions(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)
        # Both images carry their fix-up table sorted from the build.
        for image in (ELF, SELFTEST_ELF):
            with open(image, "rb") as f:
                data = f.read()
            shoff, = struct.unpack_from(">I", data, 32)
            shentsize, shnum, shstrndx = struct.unpack_from(">HHH", data, 46)
            secs = [struct.unpack_from(">10I", data, shoff + i * shentsize) for i in range(shnum)]
            names = secs[shstrndx][4]
            table = [s for s in secs if data[names + s[0]:].split(b"\0", 1)[0] == b"__ex_table"][0]
            insns = [struct.unpack_from(">I", data, table[4] + i)[0] for i in range(0, table[5], 8)]
            self.assertTrue(insns and insns == sorted(insns), image)
        self.assertNotIn("Sorting __ex_table", b.out)

    def test_kernel_oops_reports(self):
        b, r = selftests("traps.kernel_mode_oops")
        self.assertSelftestsPass(b, r)
        rep = reports(b.out)
        self.assertEqual([m for m, _, _ in rep], OOPS, b.out)
        self.assertEqual([n for _, n, _ in rep], list(range(1, len(OOPS) + 1)))
        for message, _, text in rep:
            with self.subTest(message=message):
                rows = re.findall(r"^\$(..)   :((?: [0-9a-f]{8}| {9}){4})$", text, re.M)
                self.assertEqual([int(x) for x, _ in rows], [0, 4, 8, 12, 16, 20, 24, 28], text)
                self.assertTrue(rows[0][1].startswith(" 00000000"), text)
                # k0 and k1 are not shown.
                self.assertEqual(rows[6][1][18:], " " * 18, text)
                for line in (r"^Hi    : [0-9a-f]{8}$", r"^Lo    : [0-9a-f]{8}$",
                             r"^epc   : [0-9a-f]{8} \S+$", r"^ra    : [0-9a-f]{8} \S+$",
                             r"^Status: [0-9a-f]{8}\t(\S+ )*KERNEL (\S+ )*$",
                             r"^Cause : [0-9a-f]{8} \(ExcCode [0-9a-f]{2}\)$",
                             r"^PrId  : [0-9a-f]{8} \(.+\)$", r"^Stack :( [0-9a-f]{8})+",
                             r"^Call Trace:$", r"^\[<[0-9a-f]{8}>\] \S+$",
                             r"^Code:( [0-9a-f]{8} ){3}<[0-9a-f]{8}>( [0-9a-f]{8} ){5}$"):
                    self.assertRegex(text, re.compile(line, re.M))
        ri = rep[-1][2]
        self.assertIn("(ExcCode 0a)", ri)
        self.assertIn("<00000005>", ri)
        self.assertRegex(ri, re.compile(r"^\$ 8   : 88888888 99999999 ", re.M))
        self.assertIn("(ExcCode 0c)", rep[5][2])
        self.assertIn("(ExcCode 0d)", rep[4][2])

    def test_unexpected_interrupt_reported(self):
        b, r = selftests("irq.spurious_counted_not_lost")
        self.assertSelftestsPass(b, r)
        self.assertIn("unexpected IRQ # 45\n", b.out)
        self.assertRegex(b.out, r"irq 45, desc: \S+, depth: 1, count: 0, unhandled: 0")

    def test_interrupts_on_every_soc(self):
        for m in machines():
            with self.subTest(machine=m):
                b, r = selftests("irq,exceptions", machine=m)
                self.assertSelftestsPass(b, r)

    def test_flush_before_handler(self):
        # Boot and read the symbols of one copy, so both see the same image.
        d = scratch_dir("veska-flush-")
        image = os.path.join(d, "selftest.elf")
        shutil.copy(SELFTEST_ELF, image)
        # A preset delay loop skips the calibration, which would fill the trace.
        b, r = selftests("irq.flush_before_handler", image=image, append="lpj=2787328",
                         extra=["-d", "in_asm"], timeout=300)
        self.assertSelftestsPass(b, r)
        syms = {}
        nm = subprocess.run(["llvm-nm", image], capture_output=True, text=True, check=True)
        for line in nm.stdout.splitlines():
            parts = line.split()
            if len(parts) == 3:
                syms.setdefault(parts[2], int(parts[0], 16))
        shutil.rmtree(d)
        handler = syms["irq_selftest_flush_handler"]
        flush = next(a for n, a in syms.items() if re.fullmatch(r"_Z\d+ath79_ddr_wb_flushj", n))
        dispatch = syms["ath79_irq_dispatch"]
        pcs = [int(m.group(1), 16) for m in re.finditer(r"^0x([0-9a-f]{8}):", b.err, re.M)]
        self.assertTrue(handler in pcs, "the handler did not run")
        before = pcs[:pcs.index(handler)]
        last = {a: len(before) - 1 - before[::-1].index(a) for a in (flush, dispatch) if a in before}
        self.assertIn(flush, last, "no flush before the handler")
        self.assertIn(dispatch, last, "no dispatch before the handler")
        # The flush belongs to this interrupt: it came after its dispatch began.
        self.assertGreater(last[flush], last[dispatch])

    def test_reserved_cause_is_fatal(self):
        b = boot(SELFTEST_ELF, append="selftest=exceptions_fatal selftest_fatal=reserved", strict=True)
        self.assertRegex(b.out, r"Got reserved at [0-9a-f]{8}\n")
        self.assertRegex(b.out, re.compile(r"^Cause : [0-9a-f]{8} \(ExcCode 08\)$", re.M))
        self.assertIn("Kernel panic - not syncing: Caught reserved exception 8 - should not happen.", b.out)


if __name__ == "__main__":
    unittest.main()
