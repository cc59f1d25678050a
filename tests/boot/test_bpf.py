"""BPF: the interpreter over tables of opcodes (every arithmetic form, byte
order, shifts, jumps, memory, packet loads, tail calls, helpers), the
verifier's refusals with their log text, golden logs, pruning, budgets and
the context rewrite, as self-tests; and the bpf system call with its maps,
program loads, descriptors and the bpf file system from a user program, on
the self-test image (whose test program types let programs load and run)
and on the product image (where every load ends at the type lookup)."""
import os
import re
import subprocess
import unittest

import veska_boot
from veska_boot import EXIT_HALT, SELFTEST_ELF, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "bpf.cpio")


def objdump(name):
    path = os.path.join(TARGET, "bpf", name + ".o")
    return subprocess.run(["llvm-objdump", "-dr", path], capture_output=True, text=True, check=True).stdout


class Bpf(BootTestCase):
    def test_bpf_selftests_pass(self):
        b, r = selftests("bpf_interp,bpf_verifier,bpf_syscall")
        self.assertSelftestsPass(b, r)
        self.assertIn("bpf_verifier.every_refusal_with_its_message", r)
        # The arithmetic shift the verifier passes ends its run with a report.
        self.assertIn("unknown opcode c4", b.out)

    def test_compiled_objects_hold_what_the_checks_rely_on(self):
        # Big-endian objects: the register byte of "r0 = *(u32 *)(r1 + 12)"
        # is 01, destination in the high four bits.
        loop = objdump("loop")
        self.assertIn("file format elf64-bpf", loop)
        self.assertIn("61 01 00 0c 00 00 00 00", loop)
        # The loop stays a loop: a conditional jump back, at instruction 15 to 6.
        self.assertRegex(loop, r"\n\s+15:\s.*goto -10 ")
        counter = objdump("counter")
        self.assertIn("R_BPF_64_64\tcounts", counter)
        self.assertIn("lock *(u64 *)", counter)
        self.assertIn("call 1", counter)
        self.assertIsNotNone(re.search(r"if r0 == 0 goto", counter))
        # The unchecked program dereferences the lookup result untested.
        unchecked = objdump("unchecked")
        self.assertIn("call 1", unchecked)
        self.assertNotIn("if r0", unchecked)

    def assert_passed(self, b):
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_system_call_with_test_types(self):
        b = boot(SELFTEST_ELF, extra=["-initrd", ARCHIVE])
        self.assert_passed(b)
        self.assertRegex(b.out, r"ok \d+ - the program runs")

    def test_system_call_on_the_product_image(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assert_passed(b)
        self.assertRegex(b.out, r"ok \d+ - without test types the load ends at the type lookup")


if __name__ == "__main__":
    unittest.main()
