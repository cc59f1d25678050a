"""Sequential files read through the library's read and seek routines inside
the self-test image: pieces, growth, skipped records, repositioning, the
one-record form and the output routines."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "seq_file.reads_in_pieces_and_to_the_end",
    "seq_file.long_record_doubles_the_buffer",
    "seq_file.skipped_records_print_nothing",
    "seq_file.positioned_reads_and_seeks",
    "seq_file.single_record_and_decimals",
    "seq_file.hex_dump_rows_and_escapes",
    "seq_file.path_names_escaped",
)


class SeqFile(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("seq_file")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
