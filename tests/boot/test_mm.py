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
    "mm.retried_fault_is_counted_once",
    "mm.kernel_access_retried_under_fatal_signal_fails",
    "mm.colour_placement_and_fault_around_setting",
    "mm.pinning_fixups_dumps_and_walks",
    "mm.shared_memory_lock_accounting",
    "mm.limits_of_an_unprivileged_task",
    "mm.file_mapping_interval_tree",
    "mm.kernel_window_faults_copy_the_directory_entry",
)


class Mm(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("mm")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)
        # Programs that leave SIGSEGV unhandled are reported.
        self.assertIn("do_page_fault(): sending SIGSEGV to idle for invalid write access to 10000000", b.out)
        self.assertIn("do_page_fault(): sending SIGSEGV to idle for invalid read access from 50000000", b.out)
        self.assertIn("epc = 00400000 in", b.out)


if __name__ == "__main__":
    unittest.main()
