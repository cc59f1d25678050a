"""TCP's socket tables, ports, listeners and requests, time-wait sockets and
start-up: the self-tests, the start-up line for two memory sizes (one slot
per 128 KiB, but at least a page of slots), and "thash_entries=" sizing the
tables and the limits that follow from them."""
import unittest

from veska_boot import BootTestCase, boot, selftests

LINE = "TCP: Hash tables configured (established %d bind %d)"


class TcpHash(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("tcp_hash,tcp_reqsk,tcp_options,tcp_boot")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 21, b.out)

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


if __name__ == "__main__":
    unittest.main()
