"""The flash journalling file system in the self-test image: node headers
and padded lengths, the byte-run coder's cases and its bounded decoder, the
compressor registry's priority walk and "compr=none", and the decoder
dispatch with its "not available" refusal."""
import unittest

from veska_boot import BootTestCase, selftests


class Jffs2(BootTestCase):
    def test_nodes_and_compressors(self):
        b, r = selftests("jffs2")
        self.assertSelftestsPass(b, r)
        self.assertIn("jffs2.priority_walk_and_none", r)
        self.assertIn("jffs2.rtime_decoder_stays_in_bounds", r)


if __name__ == "__main__":
    unittest.main()
