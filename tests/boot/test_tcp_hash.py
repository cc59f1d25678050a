"""TCP's socket tables, ports, listeners and requests, time-wait sockets and
start-up: the self-tests, a program's view of bind(), listen() and accept(), the start-up line for two memory sizes (one slot
per 128 KiB, but at least a page of slots), and "thash_entries=" sizing the
tables and the limits that follow from them."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

PORTS = os.path.join(os.path.dirname(os.path.realpath(veska_boot.ELF)), "tcp-ports.cpio")

LINE = "TCP: Hash tables configured (established %d bind %d)"


class TcpHash(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("tcp_hash,tcp_reqsk,tcp_options,tcp_boot,tcp_listen")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 26, b.out)

    def test_start_up_line_per_memory_size(self):
        for size, est, bind in (("64M", 1024, 1024), ("32M", 1024, 1024), ("256M", 2048, 2048)):
            with self.subTest(size=size):
                b = boot(extra=["-m", size], append="panic=-1")
                self.assertIn(LINE % (est, bind), b.out)
                self.assertIn("TCP established hash table entries: %d" % est, b.out)

    def test_thash_entries(self):
        b, r = selftests("tcp_boot", append="thash_entries=1024", extra=["-m", "64M"])
        self.assertSelftestsPass(b, r)
        self.assertIn(LINE % (1024, 1024), b.out)
        b = boot(extra=["-m", "32M"], append="thash_entries=4096 panic=-1")
        self.assertIn(LINE % (4096, 4096), b.out)

    def test_ports_from_a_program(self):
        b = boot(extra=["-initrd", PORTS])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("# limits", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
