"""What a task shares and holds of others, on the emulated board: unshare
of the descriptor table and the directory record against a sibling that
shared them, the program file of an address space from exec to exit, and
the access check on another user's address space."""
import unittest

from veska_boot import BootTestCase, selftests


class TaskShare(BootTestCase):
    def test_selftests(self):
        b, r = selftests("task_share")
        self.assertSelftestsPass(b, r)
        for case in ("task_share.unshare_files_and_fs",
                     "task_share.files_unshare_current_hands_back_the_old_table",
                     "task_share.exe_file_and_address_space_access",
                     "task_share.unshare_from_user_mode"):
            self.assertRegex(b.out, r"ok \d+ - " + case + "\n", case)


if __name__ == "__main__":
    unittest.main()
