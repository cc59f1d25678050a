"""User address spaces inside the self-test image: the mapping calls and
their error numbers, placement, the tree under a long random sequence,
zero-page, first-write and copy-on-write faults, user fault signals and
stack growth."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "mm.mmap_error_numbers",
    "mm.munmap_mprotect_mremap_shapes",
    "mm.placement_hints_and_colour",
    "mm.random_sequence_keeps_tree_invariants",
    "mm.zero_page_then_copy_and_fork_copy_on_write",
    "mm.user_faults_signal_and_stacks_grow",
    "mm.user_program_maps_and_unmaps",
    "mm.user_fork_copies_on_write_on_both_sides",
    "mm.driver_pages_frames_and_remote_access",
    "mm.kernel_stack_accounting",
    "mm.reverse_map_follows_forks",
    "mm.special_mappings_and_layout",
    "mm.populate_sync_and_file_page_calls",
    "mm.faults_through_mapping_operations",
)


class Mm(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("mm")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
