"""Host code changes only how fast the board runs: the same image booted
with "-jit on" and with "-jit off" prints the same console, byte for byte,
and ends at the same instruction count. One product boot to its end (the
root-mount panic and restart) and one self-test selection that runs user
programs and their system calls, the scheduler, memory management, the
crypto code and TCP: the kinds of code the translator compiles. And the
product boot in a room for host code too small for it, which empties and
fills again many times over."""
import re
import unittest

from veska_boot import ELF, ENDED, SELFTEST_ELF, BootTestCase, boot

ICOUNT = re.compile(r"^icount: (\d+)$", re.M)
HOST_CODE = re.compile(r"^host-code: (\d+) compiled, (\d+) refills$", re.M)
SELECTION = "syscall,sched,mm,crypto,tcp_output"


class JitParity(BootTestCase):
    def both(self, extra=(), **kw):
        runs = {}
        for mode in ("on", "off"):
            b = boot(extra=list(extra) + ["-jit", mode, "-report-icount"], **kw)
            self.assertIn(b.rc, ENDED, b.err)
            count = ICOUNT.search(b.err)
            self.assertIsNotNone(count, b.err)
            runs[mode] = (b, int(count.group(1)))
        (on, n_on), (off, n_off) = runs["on"], runs["off"]
        self.assertEqual(on.raw, off.raw, "the console differs with host code on and off")
        self.assertEqual(n_on, n_off, "the instruction count differs with host code on and off")
        return on, n_on

    def test_product_boot(self):
        b, n = self.both(image=ELF)
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs", b.out)
        self.assertGreater(n, 10_000_000)

    def test_product_boot_in_a_small_room(self):
        b, n = self.both(["-jit-size", "384K"], image=ELF)
        self.assertIn("Kernel panic - not syncing: VFS: Unable to mount root fs", b.out)
        host = HOST_CODE.search(b.err)
        self.assertIsNotNone(host, b.err)
        self.assertGreater(int(host.group(2)), 0, "the room never filled: the case shows nothing")

    def test_selftest_selection(self):
        b, n = self.both(["-m", "32M"], image=SELFTEST_ELF, machine="ar9344", append="selftest=" + SELECTION,
                         icount_limit=20_000_000_000)
        closing = re.search(r"^(\d+) passed, (\d+) failed", b.out, re.M)
        self.assertIsNotNone(closing, b.out[-2000:])
        self.assertEqual(closing.group(2), "0", b.out[-2000:])
        self.assertGreater(int(closing.group(1)), 50)
        self.assertGreater(n, 100_000_000)


if __name__ == "__main__":
    unittest.main()
