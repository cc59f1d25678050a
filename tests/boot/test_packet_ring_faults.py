"""Packet rings and fanout under what a program with CAP_NET_RAW can do, on
a 16 MiB AR9344: the archive's /init (packet_ring_faults) removes and sets
block rings under their retire timer, joins a fanout group a second time
and sends through it, closes 500 sockets with both rings and sees the
memory come back, and asks for rings larger than the board. The console
must show no warning, no oops and no hang."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "packet-ring-faults.cpio")


class PacketRingFaults(BootTestCase):
    def test_ring_faults(self):
        b = boot(machine="ar9344", extra=["-m", "16M", "-initrd", ARCHIVE],
                 icount_limit=10_000_000_000, timeout=300)
        tail = b.out[-6000:]
        self.assertNotIn("not ok", b.out, tail)
        for bad in ("WARNING:", "allocation failure", "Oops", "Kernel panic", "Unable to handle kernel",
                    "BUG:", "Kernel bug", "Unhandled kernel"):
            self.assertNotIn(bad, b.out, tail)
        self.assertIn("reboot: Power down", b.lines(), tail)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
