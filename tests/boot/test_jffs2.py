"""The flash journalling file system in the self-test image: node headers
and padded lengths, the byte-run coder's cases and its bounded decoder, the
compressor registry's priority walk and "compr=none", and the decoder
dispatch with its "not available" refusal; the in-core records: reference
blocks, the accounting of obsolete nodes, the inode-cache hash, directory
entries by version and the fragment tree; the mount-time scan of erased,
foreign and wrong-endian partitions, the end marker and the block classes;
the build's link counts and removals, the reserve levels and the pool;
inodes read back from their nodes (newer data over older, compressed
pages, damaged data ignored, short files, directories without an inode
node, over-long link targets); erasing after the end marker with clean
markers written back, and a worn word that sends its block to the bad
list; summaries that replace the node scan, and those that cannot; the
write buffer of page-written flash on NAND-like, DataFlash, ECC NOR and
UBI test devices."""
import unittest

from veska_boot import BootTestCase, selftests


class Jffs2(BootTestCase):
    def test_nodes_and_compressors(self):
        b, r = selftests("jffs2,jffs2_nodelist,jffs2_scan")
        self.assertSelftestsPass(b, r)
        self.assertIn("jffs2.priority_walk_and_none", r)
        self.assertIn("jffs2.rtime_decoder_stays_in_bounds", r)
        self.assertIn("jffs2_nodelist.fragment_tree", r)
        self.assertIn("jffs2_scan.end_marker_and_classes", r)
        self.assertIn("jffs2_scan.reserve_levels_and_the_pool", r)
        self.assertIn("jffs2_scan.reading_inodes_back", r)
        self.assertIn("jffs2_scan.erasing_after_the_end_marker_and_worn_words", r)
        self.assertIn("jffs2_scan.summaries_replace_the_node_scan", r)

    def test_collection_on_a_mounted_device(self):
        b, r = selftests("jffs2_gc")
        self.assertSelftestsPass(b, r)
        self.assertIn("jffs2_gc.obsolete_block_is_erased_without_copying", r)
        self.assertIn("jffs2_gc.deletion_entry_outlives_its_namesake", r)
        self.assertIn("jffs2_gc.no_space_ends_the_thread_not_the_writers", r)
        self.assertIn("jffs2: No space for garbage collection. Aborting GC thread", b.out)

    def test_write_buffer_on_page_written_flash(self):
        b, r = selftests("jffs2_wbuf")
        self.assertSelftestsPass(b, r)
        for case in ("nodes_gathered_and_padded", "failed_page_write_moves_the_nodes", "oob_clean_markers",
                     "nand_format_write_read_remount", "page_write_failure_on_a_mounted_nand",
                     "writing_resumes_page_aligned_after_a_cut", "emptied_blocks_wait_for_the_buffer",
                     "second_erase_failure_marks_the_block_bad", "setup_by_device_type",
                     "devices_still_refused"):
            self.assertIn("jffs2_wbuf." + case, r)
        out = b.out
        self.assertIn("jffs2: Recovery of wbuf succeeded to 00010000", out)
        self.assertIn("jffs2: marking eraseblock at 00030000 as bad", out)
        self.assertIn("jffs2: flash size adjusted to 96KiB", out)
        self.assertIn("jffs2: write-buffering enabled buffer (512) erasesize (8192)", out)
        self.assertIn("jffs2: inconsistent device description", out)
        self.assertIn("jffs2: mtd->read(0x64 bytes from 0x0) returned ECC error", out)
        self.assertIn("jffs2: cannot write OOB for EB at 00020000, requested 8 bytes, read 0 bytes, error -30", out)


if __name__ == "__main__":
    unittest.main()
