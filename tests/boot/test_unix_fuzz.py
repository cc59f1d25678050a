"""Seeded local-socket fuzzing: the archive's /init (unix_fuzz) has a
worker make 20,000 random operations on local sockets of every type, as
root and as uid 1000: descriptors passed in messages (up to the limit of
copies of one descriptor, into the receiving socket's own queue, beside
non-socket files, in two rights messages), received with every size of
control buffer or peeked, cycles of seven shapes closed in either order or
left to the exit, children sharing the sockets, and closes that run the
collector. After the worker's exit one collection must free everything:
/proc/net/unix lists what it listed before and the user has nothing in
flight. A few seeds over two SoCs and three memory sizes; the same seed
replays the same stream (ufuzztrace=N prints it from operation N on).
Seed 10 as root on the 64 MiB board is the one that found a descriptor
list copied one element short (its last slot left as the memory had it)
after an interrupt inside the copy's atomic reference count."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "unix-fuzz.cpio")
OPS = 20000
# (machine, memory, seed, uid): each seed as root and as an unprivileged user.
RUNS = (("ar9344", "64M", 1, 1000), ("ar9344", "64M", 10, 0), ("ar9344", "64M", 2, 1000), ("ar9344", "32M", 3, 0),
        ("ar9344", "16M", 4, 1000), ("ar9331", "32M", 5, 1000), ("ar9331", "16M", 6, 0), ("ar9344", "64M", 7, 1000))


class UnixFuzz(BootTestCase):
    def test_no_finding(self):
        for machine, memory, seed, uid in RUNS:
            with self.subTest(machine=machine, memory=memory, seed=seed, uid=uid):
                b = boot(machine=machine, append="ufuzzseed=%d ufuzzops=%d ufuzzuid=%d" % (seed, OPS, uid),
                         extra=["-m", memory, "-initrd", ARCHIVE], icount_limit=4_000_000_000, timeout=300)
                tail = b.out[-4000:]
                self.assertIn("ufuzz: seed %d: %d operations done" % (seed, OPS), b.lines(), tail)
                self.assertNotIn("not ok", b.out, tail)
                for bad in ("Oops", "Kernel panic", "Unable to handle kernel", "Unhandled kernel", "BUG:",
                            "Kernel bug", "WARNING:", "Out of memory", "corruption"):
                    self.assertNotIn(bad, b.out, tail)
                self.assertIn("reboot: Power down", b.lines(), tail)
                self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
