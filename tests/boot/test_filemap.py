"""Files through the page cache from a user program: the file-mapping
archive's /init checks short reads at the end of a file, writes past the
end and O_APPEND, truncation zeroing the tail of a page and SIGBUS on a
mapped page past the end, shared mappings against read() and write(),
private copy-on-write of file pages, msync, mincore and readahead, then
powers the board off. A failed check makes init exit with its number
instead. The page cache's own cases (readahead windows, truncation,
write-out and dirty throttling, backing devices) run as self-tests."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "filemap.cpio")


class Filemap(BootTestCase):
    def test_filemap_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_pagecache_selftests_pass(self):
        b, r = selftests("pagecache")
        self.assertSelftestsPass(b, r)
        self.assertTrue(r, "no pagecache case ran:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
