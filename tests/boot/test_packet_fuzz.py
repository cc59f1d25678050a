"""Seeded packet-socket fuzzing: the archive's /init (packet_fuzz) makes
20,000 random operations on a handful of packet sockets (rings of every
version set, mapped, written and removed with random and edge sizes,
fanout joins of every mode and flag, frames over lo and through transmit
rings, closes) and then checks that every socket is gone. A few seeds over
three SoCs and three memory sizes; the same seed replays the same stream
(pktfuzztrace=N prints it from operation N on)."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "packet-fuzz.cpio")
OPS = 20000
RUNS = (("ar9344", "64M", 1), ("ar9344", "32M", 2), ("ar9344", "16M", 3), ("ar9331", "32M", 4),
        ("ar9331", "16M", 5), ("ar7161", "32M", 6), ("ar9344", "64M", 7), ("ar9344", "16M", 8))


class PacketFuzz(BootTestCase):
    def test_no_finding(self):
        for machine, memory, seed in RUNS:
            with self.subTest(machine=machine, memory=memory, seed=seed):
                b = boot(machine=machine, append="pktfuzzseed=%d pktfuzzops=%d" % (seed, OPS),
                         extra=["-m", memory, "-initrd", ARCHIVE], icount_limit=4_000_000_000, timeout=300)
                tail = b.out[-4000:]
                self.assertIn("pktfuzz: seed %d: %d operations done" % (seed, OPS), b.lines(), tail)
                self.assertNotIn("not ok", b.out, tail)
                for bad in ("Oops", "Kernel panic", "Unable to handle kernel", "Unhandled kernel", "BUG:",
                            "Kernel bug", "WARNING:", "Out of memory", "corruption"):
                    self.assertNotIn(bad, b.out, tail)
                self.assertIn("reboot: Power down", b.lines(), tail)
                self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
