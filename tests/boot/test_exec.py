"""Program execution and the first user program on the emulated board: the
project's initramfs, whose /init checks execve from user space (vectors of
0, 1 and 1000 strings, the auxiliary vector, scripts, the error cases,
close-on-exec descriptors, a handler table shared with another process, exec
from a process with other threads, queued timer signals, the old address
space, eight running copies of a program sharing its text, ETXTBSY) and
powers the board off;
rdinit= and init= choosing the first program, and their failures."""
import os
import re
import unittest

import veska_boot
from veska_boot import EXIT_HALT, EXIT_RESET, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
INITRAMFS = os.path.join(TARGET, "initramfs.cpio")
KILLED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x%08x"


class Exec(BootTestCase):
    def test_first_program_checks_exec_and_powers_off(self):
        b = boot(extra=["-initrd", INITRAMFS])
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        # The one exec that fails past the point of no return says so. Its
        # process number depends on how many helpers start-up ran before it.
        self.assertRegex(b.out, re.compile(r"^fsz-elf\[\d+\]: exec failed past the point of no return \(error -22\)$",
                                           re.M))

    def test_two_boots_place_programs_differently(self):
        # The emulator is deterministic: a longer command line shifts the
        # cycle-counter readings that seed the entropy pools and the shared
        # pseudo-random state, which is what two real boots differ in.
        layouts = []
        for append in ("quiet", "quiet entropy=0123456789abcdef"):
            b = boot(append=append, extra=["-initrd", INITRAMFS])
            self.assertIn("reboot: Power down", b.lines(), b.out)
            m = re.search(r"^# layout mmap=(\w+) vdso=(\w+) brk=(\w+) stack=(\w+)$", b.out, re.M)
            self.assertIsNotNone(m, b.out)
            layouts.append(m.groups())
        for name, a, b in zip(("mmap", "vdso", "brk", "stack"), *layouts):
            self.assertNotEqual(a, b, name)

    def test_rdinit_chooses_the_first_program(self):
        # hello writes to a console that is not there and exits 0.
        b = boot(append="rdinit=/bin/hello", extra=["-initrd", INITRAMFS])
        self.assertIn(KILLED_INIT % 0, b.out)
        b = boot(append="rdinit=/bin/exec_child", extra=["-initrd", INITRAMFS])
        self.assertIn(KILLED_INIT % (99 << 8), b.out)
        self.assertEqual(b.rc, EXIT_RESET, b.err)

    def test_failing_init_panics(self):
        # The early program exists but cannot be executed: init= is next.
        b = boot(append="rdinit=/etc/issue init=/nonexistent", extra=["-initrd", INITRAMFS])
        self.assertIn("Failed to execute /etc/issue (error -13)", b.lines())
        self.assertIn("Kernel panic - not syncing: Requested init /nonexistent failed (error -2).", b.out)
        # Without init= the fall-back list runs, then its panic.
        b = boot(append="rdinit=/etc/issue", extra=["-initrd", INITRAMFS])
        self.assertIn("No working init found.", b.out)
        self.assertNotIn("Requested init", b.out)


if __name__ == "__main__":
    unittest.main()
